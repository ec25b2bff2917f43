/*
 * Drives the main window's serial number slot against a virtual device, with a DialogScript giving
 * the answers. A row resets the device, opens it through the global hidDevice, calls the slot, and
 * then compares the dialogs shown, the commands sent and the serial the device holds. Separate
 * tests cover accepted and refused entries, a device kept busy by a worker thread, and failures of
 * the device. The connection outlives a single row, so it is closed after every one.
 */
#include "dialogscript.h"
#include "mainwindow.h"
#include "moduleinfo.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSemaphore>
#include <QtTest>

#include <string>

namespace {

constexpr uint8_t SetSerialCode = 0xF5;
const char *const DefaultSerial = "0123456789";
const char *const Cancel = DialogScript::Cancel;

bool connectDevice(const VirtualQpix::Config &config = VirtualQpix::Config())
{
    VirtualQpix::reset(config);
    // open returns 0 on success. The reset comes first, so the row starts from the given
    // configuration.
    return hidDevice.open(WinHID::VendorId, VirtualQpix::HdmiProductId) == 0;
}

int serialCommandsSent()
{
    int count = 0;
    // The comparison adds 1 or 0, and the first byte is looked at only for outgoing entries.
    for (const VirtualQpix::TrafficEntry &entry : VirtualQpix::traffic())
        count += entry.direction == VirtualQpix::TrafficEntry::Out && entry.bytes[0] == SetSerialCode;
    return count;
}

std::string stored(const char *serial)
{
    std::string padded(serial);
    // The device's serial is compared as exactly 10 bytes: shorter text is filled with zero bytes
    // and longer text would be cut.
    padded.resize(10, '\0');
    return padded;
}

// Keeps a thread between its start and its run, so it surely counts as running until released.
class HeldAtStart
{
public:
    explicit HeldAtStart(QThread &thread)
        : mThread(thread)
    {
        // The signal is emitted in the new thread before its run. A direct connection blocks that
        // thread; a queued one would run the acquire in the thread that owns the QThread object
        // and block that instead.
        mConnection = QObject::connect(
            &thread, &QThread::started, &thread, [this] { mGate.acquire(); }, Qt::DirectConnection);
    }
    // A failed check returns from the test early, so the destructor has to release the thread too.
    ~HeldAtStart() { finish(); }

    // Asks the thread to stop before letting it run, then waits for it.
    bool finish()
    {
        mThread.requestInterruption();
        // Finishing twice is expected, once by the test and once by the destructor; the gate is
        // opened only the first time.
        if (!mReleased) {
            mGate.release();
            mReleased = true;
        }
        const bool ended = mThread.wait(60000);
        // Without this, a later start of the same thread would wait at the gate again.
        QObject::disconnect(mConnection);
        return ended;
    }

private:
    // Held by reference, so the thread object must outlive this holder.
    QThread &mThread;
    QSemaphore mGate;
    QMetaObject::Connection mConnection;
    bool mReleased = false;
};

} // namespace

class TestSerialDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void entries_data();
    void entries();
    void refusedWhileDeviceBusy_data();
    void refusedWhileDeviceBusy();
    void failureNamesTheCause_data();
    void failureNamesTheCause();
};

void TestSerialDialog::initTestCase()
{
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    // A silent device costs a few expired reads; short ones keep that row quick.
    hidDevice.setReadTimeoutMs(50);
}

void TestSerialDialog::cleanup()
{
    hidDevice.close();
}

void TestSerialDialog::entries_data()
{
    QTest::addColumn<QStringList>("entries");
    // An empty serial means that no command may be sent; showings counts the dialogs up to
    // acceptance or cancel.
    QTest::addColumn<QByteArray>("expectedSerial");
    QTest::addColumn<int>("showings");

    QString fullWidthDigits = QStringLiteral("K");
    // These are the full-width digits 1 to 7. QChar::isDigit accepts them, so the row shows that
    // only ASCII digits pass.
    for (ushort digit = 0xFF11; digit <= 0xFF17; ++digit)
        fullWidthDigits += QChar(digit);

    // The entry has 8 characters; the two zeros put before it make up the 10 that are stored.
    QTest::newRow("K1234567") << QStringList {"K1234567"} << QByteArray("00K1234567") << 1;
    QTest::newRow("cancel at once") << QStringList {Cancel} << QByteArray() << 1;
    // A refused entry brings the dialog up again, and the Cancel that follows ends the loop: two
    // showings.
    QTest::newRow("lower-case k") << QStringList {"k1234567", Cancel} << QByteArray() << 2;
    QTest::newRow("six digits") << QStringList {"K123456", Cancel} << QByteArray() << 2;
    QTest::newRow("eight digits") << QStringList {"K12345678", Cancel} << QByteArray() << 2;
    QTest::newRow("leading space") << QStringList {" K1234567", Cancel} << QByteArray() << 2;
    QTest::newRow("trailing space") << QStringList {"K1234567 ", Cancel} << QByteArray() << 2;
    QTest::newRow("character before K") << QStringList {"XK1234567", Cancel} << QByteArray() << 2;
    QTest::newRow("empty") << QStringList {"", Cancel} << QByteArray() << 2;
    QTest::newRow("non-ASCII digits") << QStringList {fullWidthDigits, Cancel} << QByteArray() << 2;
    // The second entry is the stored form of a serial, and it is refused as typed input.
    QTest::newRow("cancel at the third showing")
        << QStringList {"K12345", "00K1234567", Cancel} << QByteArray() << 3;
    QTest::newRow("accepted after two refusals")
        << QStringList {"k7654321", "K 7654321", "K7654321"} << QByteArray("00K7654321") << 3;
}

void TestSerialDialog::entries()
{
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, expectedSerial);
    QFETCH(int, showings);

    QVERIFY(connectDevice());
    MainWindow window(true);
    // The script has to exist before the slot is called, since the slot does not return while its
    // dialog is open.
    DialogScript script(entries);
    // True for cancelled rows as well, so the result does not tell whether a serial was written.
    QVERIFY(window.ProgramSerialNumber());

    QCOMPARE(script.shown.size(), showings);
    for (const DialogScript::Shown &dialog : qAsConst(script.shown)) {
        QCOMPARE(dialog.kind, DialogScript::Shown::Input);
        QCOMPARE(dialog.title, QStringLiteral("Rename Label"));
        QCOMPARE(dialog.text, QStringLiteral("New name:"));
        QCOMPARE(dialog.echoMode, int(QLineEdit::Normal));
        // Holds for repeated showings too: a refused entry is not offered again.
        QCOMPARE(dialog.initialText, QString());
        QVERIFY(!dialog.hadParent);
    }
    if (expectedSerial.isEmpty()) {
        QCOMPARE(serialCommandsSent(), 0);
        QCOMPARE(VirtualQpix::state().serial, stored(DefaultSerial));
    } else {
        QCOMPARE(serialCommandsSent(), 1);
        QCOMPARE(VirtualQpix::state().serial, stored(expectedSerial.constData()));
    }
    // Success and cancel alike end silently; the shown serial waits for the next discovery.
    QCOMPARE(window.mainUi().appStatusLabel->text(), QString());
    QCOMPARE(window.moduleInfo()->serial(), QStringLiteral("00000000"));
}

void TestSerialDialog::refusedWhileDeviceBusy_data()
{
    QTest::addColumn<bool>("update");
    QTest::addColumn<bool>("startsDuringDialog");

    QTest::newRow("update running") << true << false;
    QTest::newRow("scan running") << false << false;
    QTest::newRow("update starts while the dialog is open") << true << true;
    QTest::newRow("scan starts while the dialog is open") << false << true;
}

void TestSerialDialog::refusedWhileDeviceBusy()
{
    QFETCH(bool, update);
    QFETCH(bool, startsDuringDialog);

    QVERIFY(connectDevice());
    MainWindow window(true);
    // The casts give both branches one common type that the reference can bind to.
    QThread &worker = update ? static_cast<QThread &>(window.updateThread())
                             : static_cast<QThread &>(window.discoverThread());
    // Only the refusal matters here; whatever the worker reports would open dialogs of its own.
    worker.disconnect(&window);
    // Declared after the window, so it is destroyed first and the worker has ended before its
    // owner goes away.
    HeldAtStart hold(worker);

    {
        // The inner scope ends this script before the next one starts. Otherwise both would poll,
        // and this one could answer the later dialog.
        DialogScript script({"K1234567"});
        // Starting from the hook makes the device busy after the dialog has opened but before its
        // entry is accepted, so a check made only before the dialog would miss it.
        if (startsDuringDialog)
            script.setOnShown([&worker](const DialogScript::Shown &) { worker.start(); });
        else
            worker.start();
        QVERIFY(window.ProgramSerialNumber());

        // Message boxes would be counted here as well, so the refusal must appear in the status
        // label alone.
        QCOMPARE(script.shown.size(), startsDuringDialog ? 1 : 0);
        QVERIFY(worker.isRunning());
        QCOMPARE(window.mainUi().appStatusLabel->text(),
            QStringLiteral("Device busy: try again when the scan or update has finished."));
        QCOMPARE(serialCommandsSent(), 0);
        QCOMPARE(VirtualQpix::state().serial, stored(DefaultSerial));
    }

    // Once the worker has ended, the entry is taken again.
    QVERIFY(hold.finish());
    QVERIFY(connectDevice());
    DialogScript again({"K1234567"});
    QVERIFY(window.ProgramSerialNumber());
    QCOMPARE(again.shown.size(), 1);
    QCOMPARE(VirtualQpix::state().serial, stored("00K1234567"));
}

void TestSerialDialog::failureNamesTheCause_data()
{
    // The fault is a key that the test function compares with fixed strings; a misspelt one would
    // leave the device working normally.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("text");

    QTest::newRow("device refuses") << QStringLiteral(
        "reject") << QStringLiteral("<p>The Q-PIX refused the serial number 00K1234567.</p>");
    QTest::newRow("no device open") << QStringLiteral(
        "closed") << QStringLiteral("<p>No Q-PIX is open. Scan for the device, then try again.</p>");
    QTest::newRow("write fails") << QStringLiteral(
        "write") << QStringLiteral("<p>The Q-PIX did not take the serial number command.</p>");
    QTest::newRow("device silent") << QStringLiteral(
        "stall") << QStringLiteral("<p>The Q-PIX did not answer the serial number command.</p>");
}

void TestSerialDialog::failureNamesTheCause()
{
    QFETCH(QString, fault);
    QFETCH(QString, text);

    VirtualQpix::Config config;
    config.rejectSerial = fault == QLatin1String("reject");
    config.failAllWrites = fault == QLatin1String("write");
    // Set only for this row, because 0 is itself a limit that stalls the device and not a neutral
    // value.
    if (fault == QLatin1String("stall"))
        config.stallAfterReports = 0;
    QVERIFY(connectDevice(config));
    // The device was opened successfully first, so this row differs from the others only in the
    // missing connection.
    if (fault == QLatin1String("closed"))
        hidDevice.close();

    MainWindow window(true);
    DialogScript script({"K1234567"});
    QVERIFY(window.ProgramSerialNumber());

    // One entry is enough: the second dialog is the message box, which takes nothing from the
    // script.
    QCOMPARE(script.shown.size(), 2);
    QCOMPARE(script.shown[0].kind, DialogScript::Shown::Input);
    const DialogScript::Shown &failure = script.shown[1];
    QCOMPARE(failure.kind, DialogScript::Shown::Message);
    QCOMPARE(failure.title, QStringLiteral("Program S/N"));
    QCOMPARE(failure.icon, int(QMessageBox::Warning));
    QCOMPARE(failure.text, text);
    // The warning belongs to the window, unlike the input dialog, which is shown without a parent.
    QCOMPARE(failure.parent.data(), static_cast<QWidget *>(&window));
    // Whatever the cause, the device must still hold its old serial.
    QCOMPARE(VirtualQpix::state().serial, stored(DefaultSerial));
}

QTEST_MAIN(TestSerialDialog)
#include "tst_serialdialog.moc"
