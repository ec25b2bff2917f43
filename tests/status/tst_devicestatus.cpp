// The window's presentation of the device: scans end to end against the virtual Q-PIX, the monitor's
// reports, and the status slot's table of codes.

#include "connectionstatus.h"
#include "firmwarepolicy.h"
#include "inuseadvice.h"
#include "moduleinfo.h"
#include "packagedrule.h"
#include "permissionadvice.h"
#include "statusfixture.h"
#include "winhid.h"

#include <QSemaphore>
#include <QtTest>

#include <hidapi.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>

// Lets whole device configurations be columns of the data tables below.
Q_DECLARE_METATYPE(VirtualQpix::Config)

namespace {

// NonePicture goes with no connection, UnknownPicture with a connected device whose product id is
// neither of the two models.
const char *const NonePicture = ":/gui/media/png/qpixNone.png";
const char *const UnknownPicture = ":/gui/media/png/qpixUnknown.png";
const char *const HdmiPicture = ":/gui/media/png/qpixHDMI.png";
const char *const SdiPicture = ":/gui/media/png/qpixSDI.png";

// The first two are dialog titles and the third is a status line. They are compared with what the
// window shows, so a change of wording there must be repeated here.
const QString ConnectionFailed = QStringLiteral("Connection Failed!");
const QString CommunicationFailed = QStringLiteral("Communication Failed!");
const QString FailedToConnect = QStringLiteral("Failed to Connect");

// The dialog bodies as the user is meant to get them, tabs and all.
const char *const TextA
    = "<p align='center'><b>Connection Failed!</b><br><br>Please make sure your Q-PIX\t\t  "
      "\t\t\t\t\t\t\t\t\t\t  \t\t\t\t\t\t   is plugged in, and then scan again.</p>";
// checkOneWarning compares these bodies character for character. The number of tabs, and the
// spaces between runs of them, are therefore part of the expected value and must survive any
// reformatting.
const char *const TextB = "<p align='center'><b>Could Not Determine PID</b><br><br>Q-PIX Updater was unable "
                          "to\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tdetermine the PID of the device. Please "
                          "call\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tODREX Support at<br>+1-555-010-7342</p>";
const char *const TextC = "<p align='center'><b>Unrecognized PID</b><br><br>Q-PIX Updater was unable "
                          "to\t\t\t\t\t\t\t\t  \t\t\t\t\t\t\t\t\t\t\trecognize PID of the device. Please "
                          "call\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tODREX Support at<br>+1-555-010-7342</p>";
// The one body here that goes with the title "Communication Failed!"; the others appear under
// "Connection Failed!".
const char *const TextD
    = "<p align='center'><b>Timed Out!</b><br><br>A HID device on your PC seems to be\t\t\t\t\t\t\t\t  "
      "\t\t\t\t\t\t\t\t  \t\t\tresponding slowly, or the Q-PIX is "
      "unresponsive.\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tPlease Power-cycle the Q-PIX. If problems persist, "
      "please call\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tODREX Support at<br>+1-555-010-7342</p>";
// Also expected when a device vanishes between identification and open, because that failure is
// reported with the same code as a second device.
const char *const TextE
    = "<p align='center'><b>Too Many Q-PIXs Connected!</b><br><br>Only one Q-PIX may\t\t\t\t\t\t\t\t\t  "
      "\t\t\t\t\t\t\t\t\t\tbe connected to the Updater at a time. "
      "Disconnect\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tany additional Q-PIX(s), and then scan again.</p>";

// Picks the attempt messages out of the recorded events and keeps their order, so that the list
// can be compared with SignalRecorder::attemptTexts.
QStringList scanningTexts(const QStringList &events)
{
    return events.filter(QStringLiteral("Scanning..."));
}

using Scene = std::function<void()>;

// The path the virtual bus lists for the one device, as hidapi reports it.
QString listedPath(uint16_t productId)
{
    // Takes the first entry of the list and stays empty if nothing is listed. The path is copied
    // into the string before the list that owns it is freed.
    QString path;
    hid_device_info *devices = hid_enumerate(VirtualQpix::VendorId, productId);
    if (devices && devices->path)
        path = QString::fromLocal8Bit(devices->path);
    hid_free_enumeration(devices);
    return path;
}

// qpix-cli with the virtual Q-PIX preloaded, on the same node files as this process: another program on
// the same device.
void startCli(QProcess &process, const QTemporaryDir &dir, const QStringList &arguments,
    const QStringList &settings = QStringList())
{
    // Starts from this process's environment and changes only the child's copy, so the preload
    // does not affect the test itself.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QPIX_VIRTUAL_HID_PATH));
    env.insert(QStringLiteral("QPIX_VIRTUAL_DEVICES"), QStringLiteral("hdmi"));
    // The shared node directory is what makes the claims of both programs meet: each locks the
    // same files.
    env.insert(QStringLiteral("QPIX_VIRTUAL_NODE_DIR"), QString::fromStdString(VirtualQpix::nodeDirectory()));
    env.insert(QStringLiteral("QPIX_VIRTUAL_LOG"), dir.filePath(QStringLiteral("cli-traffic.log")));
    // Keeps the child's application data inside the temporary directory, away from that of the
    // user running the test.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    // Each setting is NAME=value, cut at the first equals sign: "QPIX_VIRTUAL_LATENCY_US=500"
    // gives the name and "500", and further equals signs would stay in the value. These come last,
    // so they can override the defaults above.
    for (const QString &setting : settings)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(env);
    // Returns without waiting for the program. The caller owns the process object and decides
    // whether to wait for it, watch its log or kill it.
    process.start(
        QStringLiteral(QPIX_CLI_PATH), QStringList {QStringLiteral("--scan-pause-ms"), "10"} + arguments);
}

// A file that can't be opened reads as empty. That lets a test poll the traffic log before the
// child has created it.
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Scene lives in the unnamed namespace, but the macro specializes a Qt template and so must follow
// after that namespace has closed.
Q_DECLARE_METATYPE(Scene)

class TestDeviceStatus : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void deviceFoundAtOnce_data();
    void deviceFoundAtOnce();
    void scanOutcome_data();
    void scanOutcome();
    void hostileSerialIsShownLiterally_data();
    void hostileSerialIsShownLiterally();
    void monitoredDeviceChanges_data();
    void monitoredDeviceChanges();
    void presentedCodes_data();
    void presentedCodes();
    void openFailure_data();
    void openFailure();
    void openFailureReason_data();
    void openFailureReason();
    void unlistedCodesChangeNothing_data();
    void unlistedCodesChangeNothing();
    void lostDeviceStopsUpdate_data();
    void lostDeviceStopsUpdate();
    void connectedUnknownProductId();
    void windowAndCliShareNoQpix();
    void legacyEraseFollowsCpuVersion_data();
    void legacyEraseFollowsCpuVersion();

private:
    // A failed check in here returns to the calling test, which then carries on; the row is still
    // recorded as failed.
    void checkOneWarning(StatusFixture &fixture, const QString &title, const QString &text);
    // A member and not a local, so that cleanup() decides when the window goes: before the read
    // timeout is set back.
    std::unique_ptr<StatusFixture> mFixture;
};

// hidDevice is shared by the whole program, so a timeout shortened by one test would otherwise
// stay in force for the next. The window is destroyed first, while the short timeout still applies
// to whatever it has to wait for.
void TestDeviceStatus::cleanup()
{
    mFixture.reset();
    hidDevice.setReadTimeoutMs(WinHID::ReadTimeoutMs);
}

// Checks the single dialog a failure may raise. The count comes first, because first() needs a
// list that is not empty, and because a second box for the same failure would be an error too.
void TestDeviceStatus::checkOneWarning(StatusFixture &fixture, const QString &title, const QString &text)
{
    QCOMPARE(fixture.answerer().count(), 1);
    const DialogAnswerer::Dialog &dialog = fixture.answerer().dialogs().first();
    QCOMPARE(dialog.title, title);
    QCOMPARE(dialog.text, text);
    QCOMPARE(dialog.icon, QMessageBox::Warning);
    QCOMPARE(dialog.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!dialog.hasDefaultButton);
    QCOMPARE(dialog.textFormat, Qt::RichText);
    QCOMPARE(dialog.parent, &fixture.window());
    QVERIFY(dialog.modal);
}

// The CPU and FPGA versions differ, so swapping them anywhere between the device and the window
// would show. The SDI row copies the HDMI one and changes nothing but the model.
void TestDeviceStatus::deviceFoundAtOnce_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("picture");

    VirtualQpix::Config hdmi = StatusFixture::devices(VirtualQpix::DeviceSet::Hdmi);
    hdmi.cpuVersion = {1, 2};
    hdmi.fpgaVersion = {1, 9};
    hdmi.serial = "0123456789";
    QTest::newRow("HDMI") << hdmi << QStringLiteral("15ad") << QString::fromLatin1(HdmiPicture);
    VirtualQpix::Config sdi = hdmi;
    sdi.devices = VirtualQpix::DeviceSet::Sdi;
    QTest::newRow("SDI") << sdi << QStringLiteral("15ae") << QString::fromLatin1(SdiPicture);
}

void TestDeviceStatus::deviceFoundAtOnce()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(QString, type);
    QFETCH(QString, picture);

    mFixture = std::make_unique<StatusFixture>(config);
    StatusFixture &f = *mFixture;
    // No timer tick can then change the window between the checks; the refresh is requested
    // explicitly further down.
    f.window().refreshTimer()->stop();
    QVERIFY(f.scanUntilConnected());

    // The order the window relies on: the model first, the connected state last.
    QCOMPARE(f.discovery().events(),
        (QStringList {QStringLiteral("type ") + type, QStringLiteral("version 1.2 1.9"),
            QStringLiteral("serial 0123456789"), QStringLiteral("app Q-PIX connected!"),
            QStringLiteral("status Success 1")}));
    // The recorder writes the type as hexadecimal text, so "15ad" is parsed back to 0x15AD for the
    // comparison.
    const ModuleInfo &info = *f.window().moduleInfo();
    QCOMPARE(info.moduleType(), type.toUInt(nullptr, 16));
    QCOMPARE(info.cpuVersion(), QStringLiteral("1.2"));
    QCOMPARE(info.fpgaVersion(), QStringLiteral("1.9"));
    QCOMPARE(info.serial(), QStringLiteral("0123456789"));

    QVERIFY(f.showsDevicePage());
    QCOMPARE(f.devicePicture(), QPixmap(picture).toImage());
    QCOMPARE(f.status(), QStringLiteral("Q-PIX connected!"));
    QCOMPARE(f.answerer().count(), 0);
    // The monitor that notices a lost device must be running as soon as the connection is shown.
    QVERIFY(f.window().disconnectDetectThread().isRunning());
    // CPU version 1.2 has a major number below 2, which selects the legacy erase;
    // legacyEraseFollowsCpuVersion covers the limits.
    QVERIFY(f.window().updateThread().legacyErase());

    // The slot is looked up by its name as text, so the compiler does not notice a rename. The
    // call then returns false and the check fails.
    QVERIFY(QMetaObject::invokeMethod(&f.window(), "mUpdateQpixUI"));
    const Ui::QpixUi &ui = f.window().qpixUi();
    QCOMPARE(ui.mUpdateCurrVersionCPULineEdit->text(), QStringLiteral("1.2"));
    QCOMPARE(ui.mUpdateCurrVersionFPGALineEdit->text(), QStringLiteral("1.9"));
    QCOMPARE(ui.mUpdateToVersionCPULineEdit->text(), QStringLiteral("1.2"));
    QCOMPARE(ui.mUpdateToVersionFPGALineEdit->text(), QStringLiteral("1.9"));
    QCOMPARE(ui.mVersionsLabel->text(),
        QStringLiteral("CPU Version: 1.2      FPGA Version: 1.9      Serial Number: 0123456789 "));
}

void TestDeviceStatus::scanOutcome_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    QTest::addColumn<bool>("unplugWhenFound");
    // Number of "Scanning..." messages expected, which is the number of tries that did not settle
    // the matter. A device recognized at the first look gives 0.
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("threadText"); // the thread's last status text, shown while the dialog is open
    QTest::addColumn<QString>("title"); // empty: no dialog
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("statusLine");
    QTest::addColumn<QString>("serial"); // checked when connected

    using VirtualQpix::DeviceSet;
    // A function pointer used as a short name: devices(x) builds the configuration for a set of
    // devices.
    const auto devices = &StatusFixture::devices;
    const QString connected = QStringLiteral("Q-PIX connected!");

    // Ten tries are the full length of a scan. The rows with several devices or an unknown product
    // id use them up too, so these conditions are not reported at the first look.
    QTest::newRow("no device") << devices(DeviceSet::None) << false << 10
                               << QStringLiteral("No Q-PIXs Found!") << ConnectionFailed
                               << QString::fromLatin1(TextA) << FailedToConnect << QString();
    VirtualQpix::Config late = devices(DeviceSet::Hdmi);
    // Three tries find nothing and leave a message each; the fourth finds the device, hence the
    // expected count of 3.
    late.appearAtEnumeration = 5;
    QTest::newRow("plugged in at attempt 4") << late << false << 3 << connected << QString() << QString()
                                             << connected << QStringLiteral("0123456789");
    QTest::newRow("two devices") << devices(DeviceSet::HdmiAndSdi) << false << 10
                                 << QStringLiteral("Too Many Q-PIXs Connected!") << ConnectionFailed
                                 << QString::fromLatin1(TextE) << FailedToConnect << QString();
    // Two interfaces of a single device are counted like two devices and end in the same dialog.
    QTest::newRow("one device, two interfaces")
        << devices(DeviceSet::HdmiTwoInterfaces) << false << 10
        << QStringLiteral("Too Many Q-PIXs Connected!") << ConnectionFailed << QString::fromLatin1(TextE)
        << FailedToConnect << QString();
    QTest::newRow("unknown product id")
        << devices(DeviceSet::Unknown) << false << 10 << QStringLiteral("Unrecognized PID!")
        << ConnectionFailed << QString::fromLatin1(TextC) << FailedToConnect << QString();
    // The thread's text here is "Too Many Q-PIXs!", without the "Connected" of the rows above. It
    // shows that the failed open ended the scan and not the count of devices.
    QTest::newRow("gone between identification and open")
        << devices(DeviceSet::Hdmi) << true << 0 << QStringLiteral("Too Many Q-PIXs!") << ConnectionFailed
        << QString::fromLatin1(TextE) << FailedToConnect << QString();
    VirtualQpix::Config silent = devices(DeviceSet::Hdmi);
    // The device can still be opened but answers no report, so the scan gets past identification
    // and fails while waiting.
    silent.stallAfterReports = 0;
    QTest::newRow("silent after open")
        << silent << false << 0 << QStringLiteral("Timed Out!") << CommunicationFailed
        << QString::fromLatin1(TextD) << QStringLiteral("Timed Out") << QString();
    VirtualQpix::Config zeros = devices(DeviceSet::Sdi);
    zeros.serial = "ABC123";
    // Six characters and four zero bytes make up the ten the device reports. The zeros have to
    // reach ModuleInfo unchanged, so the expected string is built with QString(4, QChar(0)).
    QTest::newRow("serial number with zero bytes")
        << zeros << false << 0 << connected << QString() << QString() << connected
        << QStringLiteral("ABC123") + QString(4, QChar(0));
}

void TestDeviceStatus::scanOutcome()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(bool, unplugWhenFound);
    QFETCH(int, attempts);
    QFETCH(QString, threadText);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, statusLine);
    QFETCH(QString, serial);

    // A silent device costs a few expired reads per wait; short ones keep that row quick.
    hidDevice.setReadTimeoutMs(50);
    mFixture = std::make_unique<StatusFixture>(config);
    StatusFixture &f = *mFixture;
    DiscoverThread &discovery = f.window().discoverThread();
    // The thread object belongs to the thread that created it, so an automatic connection would
    // queue the lambda there and the unplugging could come after the open. The direct connection
    // runs it inside the emit.
    if (unplugWhenFound) {
        // Runs on the discovery thread, between identification and open.
        connect(
            &discovery, &DiscoverThread::PostModuleType, &discovery, [] { VirtualQpix::unplug(); },
            Qt::DirectConnection);
    }
    f.pressScan();
    // qWaitFor keeps the event loop turning, which the queued signals and the dialog need. The
    // status line gets a wait of its own, as it can change after the thread has ended.
    QVERIFY(QTest::qWaitFor([&] { return discovery.isFinished(); }, StatusFixture::ReportTimeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), statusLine, StatusFixture::ReportTimeoutMs);

    QCOMPARE(scanningTexts(f.discovery().events()), SignalRecorder::attemptTexts(attempts));
    // An empty title marks the rows that end connected. They leave the function inside this
    // branch, and what follows it deals with failures alone.
    if (title.isEmpty()) {
        QCOMPARE(f.answerer().count(), 0);
        // The status line is posted before the connection itself: the page follows it a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(f.showsDevicePage(), StatusFixture::ReportTimeoutMs);
        QVERIFY(f.window().moduleInfo()->isConnected());
        QCOMPARE(f.window().moduleInfo()->serial(), serial);
        return;
    }
    checkOneWarning(f, title, text);
    // The dialog comes first; the status line and the page change once it is closed.
    QCOMPARE(f.statusAtDialog(), threadText);
    // Each failure must end in the same state: the page without a device, its picture, no
    // connection and no monitor.
    QVERIFY(f.showsNoDevicePage());
    QCOMPARE(f.noDevicePicture(), StatusFixture::resourceImage(NonePicture));
    QVERIFY(!f.window().moduleInfo()->isConnected());
    QVERIFY(!f.window().disconnectDetectThread().isRunning());
}

void TestDeviceStatus::hostileSerialIsShownLiterally_data()
{
    QTest::addColumn<QByteArray>("serial"); // the bytes the device reports
    QTest::addColumn<QString>("shown");

    // Ten characters, the full length of a serial number, so that nothing has to be cut.
    QTest::newRow("markup") << QByteArray("<b><u>HACK") << QStringLiteral("<b><u>HACK");
    // The doubled backslashes are real ones in the expected text: the escape byte 0x1b must appear
    // as the four visible characters \x1b.
    QTest::newRow("escape and bell") << QByteArray("\x1b]0;owned\x07")
                                     << QStringLiteral("\\x1b]0;owned\\x07");
    QTest::newRow("line cleared") << QByteArray("\x1b[2K\rOK") << QStringLiteral("\\x1b[2K\\x0dOK");
    // The bytes C2 9B are UTF-8 for the single character U+009B, so one escape is expected, not
    // two. The literal is split because "\x9b2" would take the 2 as another hexadecimal digit.
    QTest::newRow("C1 CSI") << QByteArray("\xc2\x9b"
                                          "2JHACK")
                            << QStringLiteral("\\x9b2JHACK");
    QTest::newRow("DEL") << QByteArray("K1234\x7f\x7f") << QStringLiteral("K1234\\x7f\\x7f");
    QTest::newRow("newline") << QByteArray("K12\nK34") << QStringLiteral("K12\\x0aK34");
}

// A serial number shorter than ten bytes comes back with zeros behind it. The label leaves them
// out, while ModuleInfo keeps them, so the last comparison removes them before it looks for the
// original bytes.
void TestDeviceStatus::hostileSerialIsShownLiterally()
{
    QFETCH(QByteArray, serial);
    QFETCH(QString, shown);

    VirtualQpix::Config config = StatusFixture::devices(VirtualQpix::DeviceSet::Hdmi);
    config.serial = serial.toStdString();
    mFixture = std::make_unique<StatusFixture>(config);
    StatusFixture &f = *mFixture;
    f.window().refreshTimer()->stop();
    QVERIFY(f.scanUntilConnected());
    QVERIFY(QMetaObject::invokeMethod(&f.window(), "mUpdateQpixUI"));

    // Every label that device text can reach is plain text: markup shows as written.
    const Ui::QpixUi &ui = f.window().qpixUi();
    QCOMPARE(ui.mVersionsLabel->textFormat(), Qt::PlainText);
    QCOMPARE(ui.mUpdateProgressMessageLabel->textFormat(), Qt::PlainText);
    QCOMPARE(f.window().mainUi().appStatusLabel->textFormat(), Qt::PlainText);
    // The label is compared as a whole, including the blank after the serial number.
    const QString text = ui.mVersionsLabel->text();
    QCOMPARE(
        text, QStringLiteral("CPU Version: 1.2      FPGA Version: 1.9      Serial Number: ") + shown + " ");
    // Passes printable ASCII from 0x20 to 0x7E and anything from 0xA0 up. The control characters
    // below 0x20 and the range from 0x7F to 0x9F fail, among them the DEL and U+009B used in the
    // rows.
    for (const QChar c : text)
        QVERIFY2(c.unicode() >= 0x20 && (c.unicode() < 0x7F || c.unicode() > 0x9F), qPrintable(text));
    // What the device said is kept as it said it, for the history.
    QCOMPARE(QString(f.window().moduleInfo()->serial()).remove(QChar(0)).toUtf8(), serial);
}

// The change is stored as a function, because it may only happen once the test has a monitored
// connection. An empty title means that no dialog may appear.
void TestDeviceStatus::monitoredDeviceChanges_data()
{
    QTest::addColumn<Scene>("change");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("statusLine");
    QTest::addColumn<bool>("releases"); // the handle is closed, so another program may take the device

    // Unplugged, the device takes its node and so the claim with it.
    QTest::newRow("unplugged") << Scene([] { VirtualQpix::unplug(); }) << QString()
                               << QStringLiteral("Disconnected") << false;
    QTest::newRow("second device plugged in")
        << Scene([] { VirtualQpix::addSecondDevice(); }) << ConnectionFailed << FailedToConnect << true;
}

void TestDeviceStatus::monitoredDeviceChanges()
{
    QFETCH(Scene, change);
    QFETCH(QString, title);
    QFETCH(QString, statusLine);
    QFETCH(bool, releases);

    mFixture = std::make_unique<StatusFixture>(StatusFixture::devices(VirtualQpix::DeviceSet::Hdmi));
    StatusFixture &f = *mFixture;
    QVERIFY(f.scanUntilConnected());
    QVERIFY(f.showsDevicePage());

    QVERIFY(hidDevice.isOpen());
    // Without this wait the change could come before the monitor's first look, and the row would
    // not test a change seen by the monitor.
    QVERIFY(f.waitUntilMonitored());
    change();
    // The status line is the signal that the report has been handled; the checks after it need no
    // further waiting, apart from the one for the thread's end.
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), statusLine, StatusFixture::ReportTimeoutMs);
    // No longer connected, so no longer holding the Q-PIX: another program may now use the first one.
    QCOMPARE(hidDevice.isOpen(), !releases);
    // The one row with a title is that of the second device, so the expected body is fixed to
    // TextE.
    if (title.isEmpty())
        QCOMPARE(f.answerer().count(), 0);
    else
        checkOneWarning(f, title, QString::fromLatin1(TextE));
    QVERIFY(f.showsNoDevicePage());
    QCOMPARE(f.noDevicePicture(), StatusFixture::resourceImage(NonePicture));
    QVERIFY(!f.window().moduleInfo()->isConnected());
    // The monitor may still be winding down when its report has already been shown, so its end is
    // awaited and not read once.
    QTRY_VERIFY(f.window().disconnectDetectThread().isFinished());
}

// Feeds the window's slot directly, which also covers codes that no scan in this file produces,
// such as 3. Code 7 has its dialog checked in openFailure, where a real node path is available.
void TestDeviceStatus::presentedCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("statusLine");

    QTest::newRow("0 disconnected") << 0 << QString() << QString() << QStringLiteral("Disconnected");
    QTest::newRow("2 not found") << 2 << ConnectionFailed << QString::fromLatin1(TextA) << FailedToConnect;
    QTest::newRow("3 PID undetermined")
        << 3 << ConnectionFailed << QString::fromLatin1(TextB) << FailedToConnect;
    QTest::newRow("4 PID unrecognized")
        << 4 << ConnectionFailed << QString::fromLatin1(TextC) << FailedToConnect;
    QTest::newRow("5 timed out") << 5 << CommunicationFailed << QString::fromLatin1(TextD)
                                 << QStringLiteral("Timed Out");
    QTest::newRow("6 too many") << 6 << ConnectionFailed << QString::fromLatin1(TextE) << FailedToConnect;
    // The message names the program that holds the Q-PIX, and the box shows it.
    QTest::newRow("8 in use") << 8 << ConnectionFailed
                              << inUseAdviceHtml(QStringLiteral("a message the window never shows"))
                              << FailedToConnect;
    QTest::newRow("10 too many boot loaders")
        << 10 << ConnectionFailed
        << QStringLiteral(
               "<p align='center'><b>Too Many Q-PIXs Need Repair!</b><br><br>Several devices are "
               "waiting for their CPU firmware. Only one may be plugged in for a repair. Unplug all "
               "but one, and then scan again.</p>")
        << FailedToConnect;
}

void TestDeviceStatus::presentedCodes()
{
    QFETCH(int, code);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, statusLine);

    // Presented as connected with no device behind it: the monitor's first look ends it silently.
    mFixture = std::make_unique<StatusFixture>(StatusFixture::devices(VirtualQpix::DeviceSet::None));
    StatusFixture &f = *mFixture;
    // The product id has to be known before the connected status arrives, since the window picks
    // its page by it.
    f.window().PostModuleType(VirtualQpix::HdmiProductId);
    // A marker: if the dialog opens while the line still reads "before", the window changes it
    // only after the dialog is closed.
    f.window().PostAppStatusMessage(QStringLiteral("before"));
    f.window().PostConnectionStatus(QStringLiteral("Success"), 1);
    QVERIFY(f.showsDevicePage());

    const QString message = QStringLiteral("a message the window never shows");
    // Called on the window's own thread, so the dialog has been answered and the page changed by
    // the time the call returns. The checks below therefore do not wait.
    f.window().PostConnectionStatus(message, code);
    if (title.isEmpty()) {
        QCOMPARE(f.answerer().count(), 0);
    } else {
        checkOneWarning(f, title, text);
        QCOMPARE(f.statusAtDialog(), QStringLiteral("before"));
    }
    QCOMPARE(f.status(), statusLine);
    QVERIFY(f.showsNoDevicePage());
    QCOMPARE(f.noDevicePicture(), StatusFixture::resourceImage(NonePicture));
    QVERIFY(!f.window().moduleInfo()->isConnected());
}

// Each row combines the causes that could be confused with one another; the expected code says
// which of them wins.
void TestDeviceStatus::openFailure_data()
{
    QTest::addColumn<bool>("denied");
    QTest::addColumn<bool>("unplugWhenFound");
    QTest::addColumn<bool>("staleErrno"); // the scan thread's errno reads EACCES before the open
    QTest::addColumn<bool>("heldElsewhere"); // another handle holds the claim on the device
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("threadText");

    const QString tooMany = QStringLiteral("Too Many Q-PIXs!");
    QTest::newRow("permission refused") << true << false << false << false << int(StatusPermissionDenied)
                                        << QStringLiteral("Permission Denied!");
    // A refusal counts only while the device is still listed. Once it has gone, the outcome is the
    // same as for any other vanished device.
    QTest::newRow("refusing device gone before the open")
        << true << true << false << false << int(StatusTooMany) << tooMany;
    // Nothing was refused here; errno only holds a value from earlier. It must not be taken for
    // the reason why the open failed.
    QTest::newRow("gone before the open, errno left at EACCES")
        << false << true << true << false << int(StatusTooMany) << tooMany;
    QTest::newRow("in use by another program")
        << false << false << false << true << int(StatusInUse) << QStringLiteral("Q-PIX In Use!");
}

void TestDeviceStatus::openFailure()
{
    QFETCH(bool, denied);
    QFETCH(bool, unplugWhenFound);
    QFETCH(bool, staleErrno);
    QFETCH(bool, heldElsewhere);
    QFETCH(int, code);
    QFETCH(QString, threadText);

    VirtualQpix::Config config = StatusFixture::devices(VirtualQpix::DeviceSet::Hdmi);
    config.openDenied = denied;
    mFixture = std::make_unique<StatusFixture>(config);
    StatusFixture &f = *mFixture;
    // Read before the scan, because some rows unplug the device and the path could not be looked
    // up afterwards.
    const QString node = listedPath(VirtualQpix::HdmiProductId);
    QVERIFY(!node.isEmpty());
    // flock() claims of two open files exclude each other within one process as between two.
    WinHID otherProgram;
    // The second handle lives in this process and stays open to the end of the test, so the claim
    // is held throughout the scan.
    if (heldElsewhere)
        QCOMPARE(otherProgram.open(WinHID::VendorId, VirtualQpix::HdmiProductId), 0);
    DiscoverThread &discovery = f.window().discoverThread();
    // Runs on the scan thread, between identification and open.
    connect(
        &discovery, &DiscoverThread::PostModuleType, &discovery,
        [=] {
            if (unplugWhenFound)
                VirtualQpix::unplug();
            // errno belongs to a single thread, so this has an effect only because the lambda runs
            // on the scan thread. It comes after the unplugging, whose own calls could overwrite
            // the value.
            if (staleErrno)
                errno = EACCES;
        },
        Qt::DirectConnection);
    f.pressScan();
    QVERIFY(QTest::qWaitFor([&] { return discovery.isFinished(); }, StatusFixture::ReportTimeoutMs));
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), FailedToConnect, StatusFixture::ReportTimeoutMs);

    // The node, or who holds the device, travels as the status message, for the window and the command
    // line to name.
    const QString holder = QStringLiteral("%1, process %2")
                               .arg(QCoreApplication::applicationName().left(15))
                               .arg(QCoreApplication::applicationPid());
    // Three kinds of message: the node for a refusal, the holder for a device in use, and a fixed
    // text for the rest.
    const QString message = code == StatusPermissionDenied ? node
        : code == StatusInUse                              ? holder
                                                           : QStringLiteral("Too Many");
    // Only the last two events are compared: the text for the status line and then the code. The
    // model, which is announced before the open, is among the earlier ones.
    QCOMPARE(f.discovery().events().mid(f.discovery().events().size() - 2),
        (QStringList {
            QStringLiteral("app ") + threadText, QStringLiteral("status %1 %2").arg(message).arg(code)}));
    QCOMPARE(f.statusAtDialog(), threadText);
    checkOneWarning(f, ConnectionFailed,
        code == StatusPermissionDenied ? permissionAdviceHtml(node)
            : code == StatusInUse      ? inUseAdviceHtml(holder)
                                       : QString::fromLatin1(TextE));
    if (code == StatusInUse) {
        // Compared as displayed text, so that markup in the dialog body can't split a sentence
        // being looked for.
        const QString shown = shownText(f.answerer().dialogs().first().text);
        QVERIFY2(shown.contains(QLatin1String("Another program is using the Q-PIX")), qPrintable(shown));
        QVERIFY2(
            shown.contains(QLatin1String("Close that program, and then scan again.")), qPrintable(shown));
        // Left alone: not a single report, not even the FU-mode request every scan sends.
        QCOMPARE(VirtualQpix::state().outputReports, quint64(0));
        // The refused scan must leave the other handle open.
        QVERIFY(otherProgram.isOpen());
    }
    if (code == StatusPermissionDenied) {
        const QString shown = shownText(f.answerer().dialogs().first().text);
        QVERIFY2(shown.contains(node), qPrintable(shown));
        // The rule lines come from the packaged rule, so the advice in the dialog and the
        // installed file can't drift apart unnoticed.
        const QStringList rules = packagedRuleLines();
        // The hidraw nodes of both models and the USB device of their CPU's boot loader.
        QCOMPARE(rules.size(), 3);
        for (const QString &rule : rules)
            QVERIFY2(shown.contains(rule), qPrintable(rule));
        // Refused before a single report reached the device.
        QCOMPARE(VirtualQpix::state().outputReports, quint64(0));
    }
    QVERIFY(f.showsNoDevicePage());
    QCOMPARE(f.noDevicePicture(), StatusFixture::resourceImage(NonePicture));
    QVERIFY(!f.window().moduleInfo()->isConnected());
    QVERIFY(!f.window().disconnectDetectThread().isRunning());
    // A failed scan may not keep a handle, or it would itself shut out the next program.
    QVERIFY(!hidDevice.isOpen());
}

// Works on hidDevice alone, without a window. The last two rows make sure that the reason for one
// open does not survive into the next.
void TestDeviceStatus::openFailureReason_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    QTest::addColumn<bool>("refusedBefore"); // an open was refused just before this one
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("failure");
    QTest::addColumn<bool>("namesNode");

    using VirtualQpix::DeviceSet;
    using Failure = WinHID::OpenFailure;
    VirtualQpix::Config denied = StatusFixture::devices(DeviceSet::Hdmi);
    denied.openDenied = true;
    const VirtualQpix::Config hdmi = StatusFixture::devices(DeviceSet::Hdmi);
    QTest::newRow("refused") << denied << false << -1 << int(Failure::PermissionDenied) << true;
    QTest::newRow("not listed") << StatusFixture::devices(DeviceSet::None) << false << -1
                                << int(Failure::Other) << false;
    QTest::newRow("not listed after a refusal")
        << StatusFixture::devices(DeviceSet::None) << true << -1 << int(Failure::Other) << false;
    // A successful open has to clear the reason and the path left by the refusal before it.
    QTest::newRow("opened after a refusal") << hdmi << true << 0 << int(Failure::None) << false;
}

void TestDeviceStatus::openFailureReason()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(bool, refusedBefore);
    QFETCH(int, result);
    QFETCH(int, failure);
    QFETCH(bool, namesNode);

    // Produces a real refusal first and checks that it was recorded; otherwise there would be
    // nothing stale to find.
    if (refusedBefore) {
        VirtualQpix::Config refusing = StatusFixture::devices(VirtualQpix::DeviceSet::Hdmi);
        refusing.openDenied = true;
        VirtualQpix::reset(refusing);
        QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), -1);
        QCOMPARE(hidDevice.lastOpenFailure(), WinHID::OpenFailure::PermissionDenied);
    }
    VirtualQpix::reset(config);
    // Looked up after the second reset, so it belongs to the configuration under test and is empty
    // where no device is listed.
    const QString node = listedPath(VirtualQpix::HdmiProductId);

    QCOMPARE(hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId), result);
    QCOMPARE(int(hidDevice.lastOpenFailure()), failure);
    QCOMPARE(hidDevice.isOpen(), result == 0);
    // The path is kept for a refusal alone. A device that is not listed, or one that opened,
    // leaves it empty.
    QCOMPARE(hidDevice.lastOpenPath(), namesNode ? node : QString());
    if (namesNode) {
        QVERIFY(!node.isEmpty());
        QVERIFY2(hidDevice.lastOpenError().contains(QLatin1String("Permission denied")),
            qPrintable(hidDevice.lastOpenError()));
    }
    if (result != 0)
        QVERIFY(!hidDevice.lastOpenError().isEmpty());
    // Runs for the failing rows too. Closing and unplugging here lets the next row start with
    // neither a handle nor a device.
    hidDevice.close();
    VirtualQpix::reset(StatusFixture::devices(VirtualQpix::DeviceSet::None));
}

void TestDeviceStatus::unlistedCodesChangeNothing_data()
{
    QTest::addColumn<int>("code");
    // The first code past the last one the window knows.
    QTest::newRow("11") << int(StatusTooManyBootLoaders) + 1;
    QTest::newRow("-1") << -1;
}

void TestDeviceStatus::unlistedCodesChangeNothing()
{
    QFETCH(int, code);

    // Connects first, because a window that already showed no device could not reveal an unwanted
    // change.
    mFixture = std::make_unique<StatusFixture>(StatusFixture::devices(VirtualQpix::DeviceSet::Hdmi));
    StatusFixture &f = *mFixture;
    QVERIFY(f.scanUntilConnected());

    f.window().PostConnectionStatus(QStringLiteral("Not Found"), code);
    // A dialog would have been answered within the call or by what it posted.
    QCoreApplication::processEvents();
    QCOMPARE(f.answerer().count(), 0);
    QCOMPARE(f.status(), QStringLiteral("Q-PIX connected!"));
    QVERIFY(f.showsDevicePage());
    QCOMPARE(f.devicePicture(), StatusFixture::resourceImage(HdmiPicture));
    QVERIFY(f.window().moduleInfo()->isConnected());
    QVERIFY(f.window().disconnectDetectThread().isRunning());
}

// Of these codes only 1 lets the update go on. Even -1 stops it, although the same code leaves the
// page and the status line alone in unlistedCodesChangeNothing.
void TestDeviceStatus::lostDeviceStopsUpdate_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("stops");
    QTest::addColumn<QString>("lastTitle"); // the code's own dialog, after whatever the update reports

    QTest::newRow("1 connected") << 1 << false << QString();
    QTest::newRow("0 disconnected") << 0 << true << QString();
    QTest::newRow("6 too many") << 6 << true << ConnectionFailed;
    // An empty title means that the last dialog is not checked, not that there must be none.
    QTest::newRow("7 permission denied") << 7 << true << QString();
    QTest::newRow("-1") << -1 << true << QString();
}

void TestDeviceStatus::lostDeviceStopsUpdate()
{
    QFETCH(int, code);
    QFETCH(bool, stops);
    QFETCH(QString, lastTitle);

    mFixture = std::make_unique<StatusFixture>(StatusFixture::devices(VirtualQpix::DeviceSet::None));
    StatusFixture &f = *mFixture;
    UpdateFPGAThread &update = f.window().updateThread();
    // Holds the update thread between start and run, so it counts as an update in progress.
    QSemaphore release;
    connect(
        &update, &QThread::started, &update, [&release] { release.acquire(); }, Qt::DirectConnection);
    f.window().updateSession().start(builtInImagePath(true), builtInImagePath(false));
    QVERIFY(update.isRunning());

    f.window().PostConnectionStatus(QStringLiteral("any"), code);
    // Read while the thread is still held back, so the request can only come from the status call
    // above.
    QCOMPARE(update.isInterruptionRequested(), stops);
    if (!lastTitle.isEmpty()) {
        // At least one, not exactly one, because the stopped update may report something itself.
        // The code's own dialog has to be the last.
        QVERIFY(f.answerer().count() >= 1);
        QCOMPARE(f.answerer().dialogs().last().title, lastTitle);
        QCOMPARE(f.answerer().dialogs().last().text, QString::fromLatin1(TextE));
    }

    // The request comes before the release, so in the connected row too the thread finds it set
    // when it starts to run and does not go through a whole update.
    update.requestInterruption();
    release.release();
    // The semaphore is a local variable used by the other thread, so that thread has to finish
    // before the function returns.
    QVERIFY(update.wait(StatusFixture::ReportTimeoutMs));
}

void TestDeviceStatus::connectedUnknownProductId()
{
    // A present device keeps the monitor polling, so "started" is still visible afterwards.
    mFixture = std::make_unique<StatusFixture>(StatusFixture::devices(VirtualQpix::DeviceSet::Hdmi));
    StatusFixture &f = *mFixture;
    // Neither 0x15AD nor 0x15AE, so the window has no page for this model. It still counts as
    // connected and is monitored, but the user sees the page without a device and its unknown
    // picture.
    f.window().PostModuleType(0x15AF);
    f.window().PostConnectionStatus(QStringLiteral("Success"), 1);

    QVERIFY(f.showsNoDevicePage());
    QCOMPARE(f.noDevicePicture(), StatusFixture::resourceImage(UnknownPicture));
    QVERIFY(f.window().moduleInfo()->isConnected());
    QVERIFY(f.window().disconnectDetectThread().isRunning());
    QCOMPARE(f.answerer().count(), 0);

    // A second report while it runs starts no second monitor.
    f.window().PostConnectionStatus(QStringLiteral("Success"), 1);
    QVERIFY(f.window().disconnectDetectThread().isRunning());
}

// Runs through both directions in turn: the window holds the device and the command line is
// refused, then the reverse, and at last the holder is killed. Each part relies on the state the
// one before it leaves behind.
void TestDeviceStatus::windowAndCliShareNoQpix()
{
    // Declared first and so destroyed last, after the processes that write into it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString cliTraffic = dir.filePath(QStringLiteral("cli-traffic.log"));

    // The window connected holds the Q-PIX: qpix-cli is refused and sends nothing.
    mFixture = std::make_unique<StatusFixture>(StatusFixture::devices(VirtualQpix::DeviceSet::Hdmi));
    StatusFixture &f = *mFixture;
    QVERIFY(f.scanUntilConnected());
    QProcess refused;
    startCli(refused, dir, {QStringLiteral("info"), QStringLiteral("--json")});
    QVERIFY(refused.waitForFinished(StatusFixture::ReportTimeoutMs));
    const QByteArray out = refused.readAllStandardOutput();
    // The same number as the window's code for a device in use.
    QCOMPARE(refused.exitCode(), 8);
    // Output that is not valid JSON gives an empty object, and the comparison of the result then
    // fails.
    const QJsonObject document = QJsonDocument::fromJson(out).object();
    QCOMPARE(document.value(QLatin1String("result")).toString(), QStringLiteral("in use"));
    const QString holder = QStringLiteral("%1, process %2")
                               .arg(QCoreApplication::applicationName().left(15))
                               .arg(QCoreApplication::applicationPid());
    QVERIFY2(document.value(QLatin1String("message")).toString().contains(holder), out.constData());
    // A log that was never created reads as empty and passes too, since nothing was sent in that
    // case either.
    QVERIFY2(!fileContents(cliTraffic).contains("OUT"), fileContents(cliTraffic).constData());
    QVERIFY(f.showsDevicePage());

    // Once the window shows no Q-PIX it holds none: qpix-cli goes ahead, and while its update writes,
    // the window's scan is refused in turn, naming it.
    f.window().PostConnectionStatus(QStringLiteral("TMC"), StatusTooMany);
    QVERIFY(!hidDevice.isOpen());
    // The status above raised a dialog of its own. It is removed so that the count of 1 below
    // belongs to the scan.
    f.answerer().clear();
    QProcess updating;
    // The latency of 500 microseconds stretches the update, so that the window's scan falls inside
    // it.
    startCli(updating, dir, {QStringLiteral("update"), QStringLiteral("--force")},
        {QStringLiteral("QPIX_VIRTUAL_LATENCY_US=500")});
    // An erase in the log proves that the program has taken the device and is at work. A scan
    // started earlier could win the claim itself.
    QVERIFY(QTest::qWaitFor([&] { return fileContents(cliTraffic).contains("eraseFlashSector"); },
        StatusFixture::ReportTimeoutMs));
    // Taken before the scan, so the comparison further down shows that the refused scan sent no
    // report.
    const quint64 reportsBefore = VirtualQpix::state().outputReports;
    f.pressScan();
    QTRY_COMPARE_WITH_TIMEOUT(f.answerer().count(), 1, StatusFixture::ReportTimeoutMs);
    QCOMPARE(f.answerer().dialogs().first().title, ConnectionFailed);
    const QString shown = shownText(f.answerer().dialogs().first().text);
    QVERIFY2(shown.contains(QStringLiteral("Another program is using the Q-PIX (qpix-cli, process %1)")
                                .arg(updating.processId())),
        qPrintable(shown));
    QCOMPARE(VirtualQpix::state().outputReports, reportsBefore);
    QCOMPARE(f.status(), FailedToConnect);

    // The claim dies with its program, however it ends: the next scan connects.
    ::kill(pid_t(updating.processId()), SIGKILL);
    // SIGKILL leaves the program no chance to release anything. Once the process has ended, the
    // kernel has closed its files and dropped their locks.
    QVERIFY(updating.waitForFinished(StatusFixture::ReportTimeoutMs));
    // The dialog can be answered while the refused scan's thread is still finishing, and the next
    // scan needs that thread to be free.
    QVERIFY(QTest::qWaitFor(
        [&] { return f.window().discoverThread().isFinished(); }, StatusFixture::ReportTimeoutMs));
    QVERIFY(f.scanUntilConnected());
}

void TestDeviceStatus::legacyEraseFollowsCpuVersion_data()
{
    QTest::addColumn<uint>("major");
    QTest::addColumn<uint>("minor");
    QTest::addColumn<bool>("legacy");

    QTest::newRow("0.5") << 0u << 5u << true;
    QTest::newRow("1.2") << 1u << 2u << true;
    QTest::newRow("1.10") << 1u << 10u << true;
    QTest::newRow("1.99") << 1u << 99u << true;
    // Major 0 and 1 are legacy whatever the minor number.
    QTest::newRow("1.150") << 1u << 150u << true;
    QTest::newRow("2.0") << 2u << 0u << false;
    QTest::newRow("3.1") << 3u << 1u << false;
}

void TestDeviceStatus::legacyEraseFollowsCpuVersion()
{
    QFETCH(uint, major);
    QFETCH(uint, minor);
    QFETCH(bool, legacy);

    mFixture = std::make_unique<StatusFixture>(StatusFixture::devices(VirtualQpix::DeviceSet::None));
    StatusFixture &f = *mFixture;
    // Start from the opposite, so a slot that leaves the flag alone fails.
    f.window().updateThread().setLegacyErase(!legacy);
    // The slot is called directly, with the CPU version first and then a fixed FPGA version 1.9,
    // so neither a scan nor a device is needed.
    f.window().PostModuleVersion(major, minor, 1, 9);
    QCOMPARE(f.window().updateThread().legacyErase(), legacy);
    QCOMPARE(f.window().moduleInfo()->cpuVersion(), QStringLiteral("%1.%2").arg(major).arg(minor));
}

// The window is made of widgets, so this test needs a main with a full application object.
QTEST_MAIN(TestDeviceStatus)
#include "tst_devicestatus.moc"
