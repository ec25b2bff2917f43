// Interactive hot-plug: commands written to the file that QPIX_VIRTUAL_CONTROL names reach the bus.

#include "busview.h"
#include "controlfile.h"
#include "qpixclient.h"
#include "virtualqpix.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>

using namespace QpixTest;

namespace {
// The watcher looks every 200 ms; this leaves room for a busy machine.
constexpr int ApplyTimeoutMs = 10000;
} // namespace

// The unit lists of the data tables below are QList<size_t> columns, and QTest::addColumn and
// QFETCH need a column's type declared to Qt's meta-type system.
Q_DECLARE_METATYPE(QList<size_t>)

class TestVirtualControl : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test and cleanupTestCase() once after the last. The
    // tests run in the order they are declared, on one bus shared by the whole process, so each
    // starts from what the one before it left behind. unsafeFilesAreLeftAlone(), for one, expects
    // a device that is already present.
    void initTestCase();
    void cleanupTestCase();
    void plugAndSecondDevice();
    void stallAndUnstall();
    void severalCommandsInOneWrite();
    void unsafeFilesAreLeftAlone_data();
    void unsafeFilesAreLeftAlone();
    void unitsComeAndGo_data();
    void unitsComeAndGo();
    void renewedUnitIsNew_data();
    void renewedUnitIsNew();

private:
    // Replaces the whole file, so commands that were not yet taken are lost. The tests therefore
    // wait for an effect or for fileEmptied() before they send again.
    void send(const QByteArray &commands);
    // Also true when the file does not exist, since QFileInfo then gives a size of 0.
    bool fileEmptied() const { return QFileInfo(mPath).size() == 0; }

    // Deleted with its contents when the test object goes. The mode of this folder is what
    // unsafeFilesAreLeftAlone() changes.
    QTemporaryDir mDir;
    QString mPath;
};

void TestVirtualControl::initTestCase()
{
    QVERIFY(mDir.isValid());
    // Only the name is set here; the file itself first appears with the first send().
    mPath = mDir.filePath(QStringLiteral("control"));
    // Read when the bus first comes to life, which is the first call below.
    qputenv("QPIX_VIRTUAL_CONTROL", QFile::encodeName(mPath));
    // This one device is also what the "reset" command in plugAndSecondDevice() returns to.
    qputenv("QPIX_VIRTUAL_DEVICES", "hdmi");
    VirtualQpix::resetFromEnvironment();
    QCOMPARE(VirtualQpix::deviceCount(), size_t(1));
}

// Replaces the units that the last row configured, so the process ends with an empty bus.
void TestVirtualControl::cleanupTestCase()
{
    VirtualQpix::Config none;
    none.devices = VirtualQpix::DeviceSet::None;
    VirtualQpix::reset(none);
}

// The QFile is flushed and closed as it goes out of scope, so the commands are in the file once
// this returns. A failed check leaves this function only: the caller runs on and fails later, at
// its own wait.
void TestVirtualControl::send(const QByteArray &commands)
{
    QFile file(mPath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(commands), qint64(commands.size()));
}

void TestVirtualControl::plugAndSecondDevice()
{
    send("unplug\n");
    QTRY_VERIFY_WITH_TIMEOUT(!VirtualQpix::state().present, ApplyTimeoutMs);
    // The watcher empties a file it has taken. Waiting for that as well as for the bus means the
    // next send() does not meet a file still in use.
    QTRY_VERIFY_WITH_TIMEOUT(fileEmptied(), ApplyTimeoutMs);

    send("plug\n");
    QTRY_VERIFY_WITH_TIMEOUT(VirtualQpix::state().present, ApplyTimeoutMs);

    send("second\n");
    QTRY_COMPARE_WITH_TIMEOUT(VirtualQpix::deviceCount(), size_t(2), ApplyTimeoutMs);

    // Back to what the environment describes: one HDMI device.
    send("reset\n");
    QTRY_COMPARE_WITH_TIMEOUT(VirtualQpix::deviceCount(), size_t(1), ApplyTimeoutMs);
    QVERIFY(VirtualQpix::state().present);
}

void TestVirtualControl::stallAndUnstall()
{
    Client client;
    QVERIFY(client.open(VirtualQpix::HdmiProductId));
    // A healthy exchange first, so that the silence later on can only come from the stall.
    QCOMPARE(client.request(CmdReadCurrentReport).result, ReportSize);

    send("stall\n");
    // Once stalled, a request goes unanswered.
    QVERIFY(QTest::qWaitFor(
        [&client] { return client.request(CmdReadCurrentReport).result == 0; }, ApplyTimeoutMs));

    send("unstall\n");
    QTRY_VERIFY_WITH_TIMEOUT(fileEmptied(), ApplyTimeoutMs);
    // The lambda sends a new request on each try, because one swallowed during the stall is not
    // answered afterwards.
    QVERIFY(QTest::qWaitFor(
        [&client] { return client.request(CmdReadCurrentReport).result == ReportSize; }, ApplyTimeoutMs));
}

void TestVirtualControl::severalCommandsInOneWrite()
{
    // The unknown line is reported on standard error and skipped; the others still apply, in order.
    send("unplug\n\n  bogus  \nplug\r\nsecond\n");
    // The second device comes from the last line, so a count of 2 also says that the lines before
    // it have been dealt with.
    QTRY_COMPARE_WITH_TIMEOUT(VirtualQpix::deviceCount(), size_t(2), ApplyTimeoutMs);
    // Present only if "plug" was recognised despite its carriage return and applied after
    // "unplug".
    QVERIFY(VirtualQpix::state().present);
    QVERIFY(fileEmptied());
}

void TestVirtualControl::unsafeFilesAreLeftAlone_data()
{
    QTest::addColumn<bool>("link"); // the control file's name is a symbolic link to a file of commands
    QTest::addColumn<int>("folderMode");

    // The folder keeps its private mode here, so the link alone must be the reason the commands
    // are not taken.
    QTest::newRow("a symbolic link") << true << 0700;
    // In this row and the next the file is an ordinary one, and only the mode of its folder speaks
    // against it.
    QTest::newRow("a folder others may write") << false << 0777;
    QTest::newRow("a folder its group may write") << false << 0770;
}

void TestVirtualControl::unsafeFilesAreLeftAlone()
{
    QFETCH(bool, link);
    QFETCH(int, folderMode);

    // What the name leads to is neither applied nor emptied.
    const QString target = mDir.filePath(QStringLiteral("elsewhere"));
    // QFile::link() fails if the name already exists, so the file of the earlier tests has to go
    // first.
    QFile::remove(mPath);
    if (link) {
        QFile commands(target);
        QVERIFY(commands.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(commands.write("unplug\n"), qint64(7));
        commands.close();
        QVERIFY(QFile::link(target, mPath));
    } else {
        send("unplug\n");
    }
    const QByteArray folder = QFile::encodeName(mDir.path());
    QCOMPARE(::chmod(folder.constData(), mode_t(folderMode)), 0);
    // Several looks of the watcher; a busy machine may give it fewer, never a wrong result.
    QThread::msleep(5 * VirtualQpix::ControlPollMs);
    // Read before the mode is put back but checked after it: a failing QVERIFY returns at once and
    // would leave the folder with this row's mode for the tests that follow.
    const bool present = VirtualQpix::state().present;
    QCOMPARE(::chmod(folder.constData(), 0700), 0);
    QVERIFY(present);
    // All 7 bytes of "unplug\n" are still there, so nothing emptied the file.
    QCOMPARE(QFileInfo(link ? target : mPath).size(), qint64(7));

    // Once safe again, the same file is taken.
    QFile::remove(mPath);
    // The pair ends with the device present, as the next row needs it. That the file was taken
    // shows in its being emptied.
    send("unplug\nplug\n");
    QTRY_VERIFY_WITH_TIMEOUT(fileEmptied(), ApplyTimeoutMs);
    QVERIFY(VirtualQpix::state().present);
}

void TestVirtualControl::unitsComeAndGo_data()
{
    QTest::addColumn<bool>("viaFile"); // else through the in-process calls
    QTest::addColumn<QList<size_t>>("bootLoaderUnits");
    QTest::addColumn<QList<size_t>>("absentUnits");
    QTest::addColumn<QString>("before"); // as unitsSeen() shows the three units after the reset
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("seen"); // and afterwards

    // Adds every case twice, once through the in-process calls and once through the control file,
    // because both must leave the bus in the same state. In the strings Q is a running unit, B a
    // blank board and - a unit that is not on the bus.
    const auto rows = [](const char *name, const QList<size_t> &boot, const QList<size_t> &absent,
                          const char *before, const QStringList &commands, const char *seen) {
        for (const bool viaFile : {false, true})
            QTest::addRow("%s, %s", name, viaFile ? "control file" : "in-process")
                << viaFile << boot << absent << QString::fromLatin1(before) << commands
                << QString::fromLatin1(seen);
    };
    rows("one unit leaves", {}, {}, "QQQ", {"unplug 1"}, "Q-Q");
    rows("one comes back alone", {}, {}, "QQQ", {"unplug 0", "unplug 1", "unplug 2", "plug 1"}, "-Q-");
    // Unplugging an absent unit or plugging in a present one changes nothing, and the in-process
    // calls still return true for it.
    rows("twice the same", {}, {}, "QQQ", {"unplug 2", "unplug 2", "plug 0"}, "QQ-");
    rows("all leave, one comes back", {}, {}, "QQQ", {"unplug", "plug 2"}, "--Q");
    rows("all come back", {}, {}, "QQQ", {"unplug 0", "unplug 2", "plug"}, "QQQ");
    // Units are 0 to 2, so 7 and 3 name none, and "x" is no number. Only "unplug 1" has an effect,
    // which gives Q-Q.
    rows("a unit not on the bus", {}, {}, "QQQ", {"unplug 1", "plug 7", "unplug 3", "plug x"}, "Q-Q");
    rows("a blank board comes back blank", {1}, {}, "QBQ", {"unplug 1", "unplug 2", "plug 1"}, "QB-");
    rows("absent units plugged in one by one", {}, {0, 1, 2}, "---", {"plug 2", "plug 0"}, "Q-Q");
    // Unit 0 is on both lists: it shows as - until it is plugged in and as B from then on.
    rows("a blank board among absent units", {0}, {0, 1, 2}, "---", {"plug 0", "plug 1"}, "BQ-");
}

void TestVirtualControl::unitsComeAndGo()
{
    QFETCH(bool, viaFile);
    QFETCH(QList<size_t>, bootLoaderUnits);
    QFETCH(QList<size_t>, absentUnits);
    QFETCH(QString, before);
    QFETCH(QStringList, commands);
    QFETCH(QString, seen);
    VirtualQpix::Config config;
    config.units = 3;
    config.bootLoaderUnits.assign(bootLoaderUnits.begin(), bootLoaderUnits.end());
    config.absentUnits.assign(absentUnits.begin(), absentUnits.end());
    VirtualQpix::reset(config);
    QCOMPARE(unitsSeen(3), before);

    if (viaFile) {
        // Lines apply in order, so the device the last one adds says that all of them have.
        send(commands.join(QLatin1Char('\n')).toLatin1() + "\nsecond\n");
        QTRY_COMPARE_WITH_TIMEOUT(VirtualQpix::deviceCount(), size_t(4), ApplyTimeoutMs);
        // The second device is listed after the three units, so "Q-Q" is expected as "Q-QQ".
        QCOMPARE(unitsSeen(4), seen + QLatin1Char('Q'));
        return;
    }
    for (const QString &command : commands) {
        const QStringList words = command.split(QLatin1Char(' '));
        const bool plug = words[0] == QLatin1String("plug");
        bool number = false;
        // value(1) gives an empty string when there is no second word, so "plug" alone and "plug
        // x" both leave number false without reading past the list.
        const size_t unit = words.value(1).toUInt(&number);
        if (words.size() == 1)
            plug ? VirtualQpix::plug() : VirtualQpix::unplug();
        else if (number)
            QCOMPARE(plug ? VirtualQpix::plugUnit(unit) : VirtualQpix::unplugUnit(unit), unit < 3);
    }
    QCOMPARE(unitsSeen(3), seen);
}

void TestVirtualControl::renewedUnitIsNew_data()
{
    QTest::addColumn<bool>("viaFile");
    QTest::addColumn<bool>("blankBoard"); // unit 1 is configured as one
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("seen");
    QTest::addColumn<bool>("renewed");

    const QStringList renew {"unplug 1", "renew 1", "plug 1"};
    // A unit on the bus refuses to be renewed. What remains is a plain power cycle, which keeps
    // the flash and the serial number.
    const QStringList onTheBus {"renew 1", "unplug 1", "plug 1"};
    for (const bool viaFile : {false, true}) {
        const char *how = viaFile ? "control file" : "in-process";
        // Its CPU firmware cut short and a number given, it would come back a boot loader with the number.
        QTest::addRow("a provisioned Q-PIX, %s", how) << viaFile << false << renew << "QQQ" << true;
        // The board shows as B whether it was renewed or not, so here only the flash check tells
        // the two apart.
        QTest::addRow("a written blank board, %s", how) << viaFile << true << renew << "QBQ" << true;
        QTest::addRow("renewed while on the bus, %s", how) << viaFile << false << onTheBus << "QBQ" << false;
    }
}

void TestVirtualControl::renewedUnitIsNew()
{
    QFETCH(bool, viaFile);
    QFETCH(bool, blankBoard);
    QFETCH(QStringList, commands);
    QFETCH(QString, seen);
    QFETCH(bool, renewed);
    VirtualQpix::Config config;
    config.units = 3;
    if (blankBoard)
        config.bootLoaderUnits = {1};
    VirtualQpix::reset(config);
    const QByteArray given = "00K1000000";
    const Bytes page = pattern(PageSize, 7);
    // A blank board is no HID device: nothing to open.
    Client old(blankBoard ? nullptr : hid_open_path(unitPath(1).constData()));
    if (blankBoard) {
        VirtualQpix::writeFlash(0, page, 1);
    } else {
        QVERIFY(old.enterFUMode());
        QVERIFY(old.programPage(0, page));
        // The result counts the report id too: 8 bytes of command and 10 of serial number make 18,
        // and the write returns 19.
        QCOMPARE(old.send(CmdSetSerialNumber, quint16(given.size()), 0, Bytes(given.begin(), given.end()),
                     8 + given.size()),
            9 + given.size());
    }

    if (viaFile) {
        send(commands.join(QLatin1Char('\n')).toLatin1() + "\nsecond\n");
        QTRY_COMPARE_WITH_TIMEOUT(VirtualQpix::deviceCount(), size_t(4), ApplyTimeoutMs);
        seen += QLatin1Char('Q');
    } else {
        for (const QString &command : commands) {
            const size_t unit = command.section(QLatin1Char(' '), 1).toUInt();
            // Renewing must succeed exactly when the unit is off the bus: true after "unplug 1",
            // false when "renew 1" comes first.
            if (command.startsWith(QLatin1String("renew")))
                QCOMPARE(VirtualQpix::renewUnit(unit), !VirtualQpix::state(unit).present);
            else
                QVERIFY(command.startsWith(QLatin1String("plug")) ? VirtualQpix::plugUnit(unit)
                                                                  : VirtualQpix::unplugUnit(unit));
        }
    }
    QCOMPARE(unitsSeen(size_t(seen.size())), seen);
    QCOMPARE(VirtualQpix::flashErased(0, PageSize, 1), renewed);
    const VirtualQpix::State state = VirtualQpix::state(1);
    QVERIFY(state.deviceErrors.empty());
    if (!blankBoard) {
        // 0123456701 is the number unit 1 has from the start on a bus of several units, so a
        // renewed unit has lost the one given above.
        QCOMPARE(QByteArray::fromStdString(state.serial), renewed ? QByteArray("0123456701") : given);
        // A handle of the unit before stays dead, whatever came in its place.
        QCOMPARE(old.send(CmdReadCurrentReport, 0, 0), -1);
    }
    // No unit has this number, on three units or with the second device added.
    QVERIFY(!VirtualQpix::renewUnit(7));
}

// No window is needed, only the event loop that the timed waits run on.
QTEST_GUILESS_MAIN(TestVirtualControl)
#include "tst_virtualcontrol.moc"
