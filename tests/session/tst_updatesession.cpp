// The update as both front ends run it, without a widget: both phases on one thread object, the FPGA phase
// started only once the CPU run has returned, stale reports dropped, stopping and losing the device in
// either phase, sleep held off while flashing, and the record of every attempt.

#include "fakelogin1.h"
#include "flashprogrammer.h"
#include "imageheader.h"
#include "testimages.h"
#include "updatefpgathread.h"
#include "updaterecord.h"
#include "updatesession.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// An upper limit for a wait that goes wrong. The waits end as soon as their condition holds, so a
// passing test does not spend this time.
constexpr int ReportTimeoutMs = 30000;

// One signal of the session in a common form, so that the order across the three signals can be
// checked in a single list.
struct Event
{
    QString kind; // "progress", "phase" or "finished"
    // For a phase event this is the name the signal carries, which is "Q-PIX" when the device was
    // lost. It is empty for "finished".
    QString phase;
    bool success = false;
};

} // namespace

// Qt Test uses one object for all tests, so the members outlive a single test: init() and setUp()
// build them anew and cleanup() takes them down. The images and their folder are made once and
// shared.
class TestUpdateSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void bothPhases_data();
    void bothPhases();
    void stopInEachPhase_data();
    void stopInEachPhase();
    void deviceLostInEachPhase_data();
    void deviceLostInEachPhase();
    void restartWhileAStoppedRunReturns();
    void failedPhaseIsRecorded();
    void unusableRecordChangesNothing_data();
    void unusableRecordChangesNothing();

private:
    // A fresh device, thread and session, recording what the session reports.
    void setUp(const VirtualQpix::Config &config = VirtualQpix::Config());
    // Runs the event loop while it waits, because the reports of the update thread are delivered
    // through it. Returns at once if the result is already in, and false when the time runs out.
    bool waitFinished()
    {
        return QTest::qWaitFor([this] { return mFinished; }, ReportTimeoutMs);
    }
    bool waitForPhase(UpdateSession::Phase phase, int progressValues);
    QJsonObject lastRecord() const;
    QString phaseName() const;
    int progressIn(const QString &phase) const;

    QTemporaryDir mDir;
    QByteArray mCpuPath;
    QByteArray mFpgaPath;
    // The image contents stay in memory, to work out the expected number of pages and to compare
    // them with the flash afterwards.
    QByteArray mCpu;
    QByteArray mFpga;
    QString mRecordPath;
    std::unique_ptr<FakeLogin1> mLogin;
    // The session is built on a reference to this thread, so the thread has to be destroyed after
    // it.
    std::unique_ptr<UpdateFPGAThread> mThread;
    std::unique_ptr<UpdateSession> mSession;
    QVector<Event> mEvents;
    bool mFinished = false;
    // Means something only once mFinished is set.
    UpdateSession::Result mResult = UpdateSession::Result::Failed;
};

void TestUpdateSession::initTestCase()
{
    // A queued signal copies its arguments, which needs the type registered under the name the
    // signal uses.
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    QVERIFY(mDir.isValid());
    // Big enough that a phase is still running when the test acts on it, small enough to be quick.
    mCpu = TestImages::bootImage(20000);
    mFpga = TestImages::bitstream(120000, 3);
    for (const auto &file :
        {qMakePair(QStringLiteral("cpu.img"), mCpu), qMakePair(QStringLiteral("fpga.bin"), mFpga)}) {
        QFile out(mDir.filePath(file.first));
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(file.second), qint64(file.second.size()));
    }
    mCpuPath = mDir.filePath(QStringLiteral("cpu.img")).toUtf8();
    mFpgaPath = mDir.filePath(QStringLiteral("fpga.bin")).toUtf8();
    // Keeps reads from a device that has nothing to say short.
    hidDevice.setReadTimeoutMs(50);
}

void TestUpdateSession::init()
{
    // Started before setUp() creates the session, and new for every test, so the counts of inhibit
    // calls begin at zero.
    mLogin = std::make_unique<FakeLogin1>();
    QVERIFY2(mLogin->start(), qPrintable(mLogin->errorString()));
    mRecordPath = mDir.filePath(QStringLiteral("records/updates.jsonl"));
    // The tests count records, so those of an earlier test must be gone. A missing file is no
    // error here.
    QFile::remove(mRecordPath);
    // Keeps a phase running long enough for a test to act on it; runs that only need to end go without.
    FlashProgrammer::setPagePausesForTests(true);
}

void TestUpdateSession::cleanup()
{
    // Null if a test ended before setUp(). A thread must have returned before its QThread object
    // is destroyed, hence the stop and the wait.
    if (mThread) {
        mThread->stop();
        mThread->wait();
    }
    // The session goes before the thread it refers to, and the login service after both.
    mSession.reset();
    mThread.reset();
    mLogin.reset();
    mEvents.clear();
    mFinished = false;
}

// The device is reset before it is opened, and the thread exists before the session that refers to
// it. Tests that set options on the session do so between this call and start().
void TestUpdateSession::setUp(const VirtualQpix::Config &config)
{
    VirtualQpix::reset(config);
    QVERIFY(hidDevice.open(VirtualQpix::VendorId, VirtualQpix::HdmiProductId) == 0);
    mThread = std::make_unique<UpdateFPGAThread>();
    // Fits the CPU version 1.2 given in the context below, as devices with major version 0 or 1
    // use the legacy erase.
    mThread->setLegacyErase(true);
    mSession = std::make_unique<UpdateSession>(*mThread);
    mSession->setRecordPath(mRecordPath);
    mSession->setContext({UpdateRecord::FrontEnd::Cli, QStringLiteral("1.2.0"), QStringLiteral("HDMI"),
        QStringLiteral("0123456789"), QStringLiteral("1.2"), QStringLiteral("1.9"), QString()});
    // The signal does not say which phase it belongs to, so the phase is read from the session at
    // the moment of delivery. The value itself is ignored; the tests count the reports.
    connect(mSession.get(), &UpdateSession::progress, this, [this](int) {
        mEvents.append({QStringLiteral("progress"), phaseName(), false});
    });
    connect(mSession.get(), &UpdateSession::phaseComplete, this,
        [this](const QString &phase, ErrorCodes success) {
            mEvents.append({QStringLiteral("phase"), phase, success == UpdateSucceeded});
        });
    // With this object as the receiver the handlers run in the test's own thread, so the members
    // need no lock.
    connect(mSession.get(), &UpdateSession::finished, this, [this](UpdateSession::Result result) {
        mEvents.append({QStringLiteral("finished"), QString(), result == UpdateSession::Result::Succeeded});
        mResult = result;
        mFinished = true;
    });
}

// Anything but the FPGA phase counts as CPU.
QString TestUpdateSession::phaseName() const
{
    return mSession->phase() == UpdateSession::FpgaPhase ? QStringLiteral("FPGA") : QStringLiteral("CPU");
}

// Waits until a phase has reported at least the given number of progress values, which proves that
// it is under way and not merely selected. Returns false when the time runs out.
bool TestUpdateSession::waitForPhase(UpdateSession::Phase phase, int progressValues)
{
    const QString name = phase == UpdateSession::FpgaPhase ? QStringLiteral("FPGA") : QStringLiteral("CPU");
    return QTest::qWaitFor([&] { return progressIn(name) >= progressValues; }, ReportTimeoutMs);
}

int TestUpdateSession::progressIn(const QString &phase) const
{
    int count = 0;
    for (const Event &event : mEvents)
        count += event.kind == QLatin1String("progress") && event.phase == phase ? 1 : 0;
    return count;
}

// Gives an empty object if there is no record, so that a check on its fields fails with an empty
// text instead of reading past the list.
QJsonObject TestUpdateSession::lastRecord() const
{
    const QVector<QJsonObject> records = readUpdateRecords(mRecordPath);
    return records.isEmpty() ? QJsonObject() : records.last();
}

// Both rows expect the same number of progress values: batching may change when they arrive, not
// how many there are.
void TestUpdateSession::bothPhases_data()
{
    QTest::addColumn<bool>("batches");
    QTest::newRow("a report per page") << false;
    QTest::newRow("reports in batches") << true;
}

void TestUpdateSession::bothPhases()
{
    QFETCH(bool, batches);
    // This run has to end by itself, so it goes without the pauses that init() switched on.
    FlashProgrammer::setPagePausesForTests(false);
    setUp();
    mSession->setProgressInBatches(batches);
    mSession->start(mCpuPath, mFpgaPath);
    QVERIFY(mSession->isRunning());
    QVERIFY(waitFinished());

    QCOMPARE(mResult, UpdateSession::Result::Succeeded);
    QVERIFY(!mSession->isRunning());
    // Rounds up, as a partly filled last page counts too. An image of 20000 bytes fills 78 pages
    // and leaves 32 bytes over: (20000 + 255) / 256 = 79.
    const int cpuPages = (mCpu.size() + 255) / 256;
    const int fpgaPages = (mFpga.size() + 255) / 256;
    QCOMPARE(progressIn(QStringLiteral("CPU")), cpuPages);
    QCOMPARE(progressIn(QStringLiteral("FPGA")), fpgaPages);
    // The order the front ends rely on: each phase's progress, its end, and the result last.
    QVector<QString> order;
    // Folds a run of equal steps into one, so all progress values of the CPU phase become a single
    // "CPU". The result has no phase name, which is why its entry reads "finished " with a space
    // at the end.
    for (const Event &event : mEvents) {
        const QString step
            = event.kind == QLatin1String("progress") ? event.phase : event.kind + ' ' + event.phase;
        if (order.isEmpty() || order.last() != step)
            order.append(step);
    }
    QCOMPARE(order,
        (QVector<QString> {QStringLiteral("CPU"), QStringLiteral("phase CPU"), QStringLiteral("FPGA"),
            QStringLiteral("phase FPGA"), QStringLiteral("finished ")}));
    const auto bytes = [](const QByteArray &b) { return std::vector<uint8_t>(b.begin(), b.end()); };
    // compareFlash() gives an empty text when the flash matches the image.
    QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(0, bytes(mCpu))), QString());
    // The bitstream itself starts one page of 256 bytes after the FPGA flash address.
    QCOMPARE(
        QString::fromStdString(VirtualQpix::compareFlash(FpgaFlashAddress + 256, bytes(mFpga))), QString());
    // The FPGA run started on a finished thread: the device saw exactly one FPGA header.
    QCOMPARE(VirtualQpix::state().verifyCount, 2);

    // Sleep was held off from the first erase and is let go once the last run has returned.
    QVERIFY(mLogin->waitForInhibitCalls(1));
    // One call for two phases: the hold spans the change from CPU to FPGA and is not taken anew.
    QCOMPARE(mLogin->inhibitCalls().size(), 1);
    QCOMPARE(mLogin->inhibitCalls().first().what, QStringLiteral("sleep:idle"));
    QVERIFY(mLogin->waitForRelease());

    const QJsonObject record = lastRecord();
    QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("succeeded"));
    QCOMPARE(record.value(QStringLiteral("frontEnd")).toString(), QStringLiteral("cli"));
    const QJsonArray images = record.value(QStringLiteral("images")).toArray();
    QCOMPARE(images.size(), 2);
    QCOMPARE(images.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("cpu.img"));
    QCOMPARE(images.at(1).toObject().value(QStringLiteral("size")).toInt(), mFpga.size());
}

void TestUpdateSession::stopInEachPhase_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("batches");
    QTest::newRow("CPU phase") << int(UpdateSession::CpuPhase) << false;
    QTest::newRow("FPGA phase") << int(UpdateSession::FpgaPhase) << false;
    QTest::newRow("CPU phase, progress in batches") << int(UpdateSession::CpuPhase) << true;
    QTest::newRow("FPGA phase, progress in batches") << int(UpdateSession::FpgaPhase) << true;
}

void TestUpdateSession::stopInEachPhase()
{
    QFETCH(int, phase);
    QFETCH(bool, batches);
    setUp();
    mSession->setProgressInBatches(batches);
    mSession->start(mCpuPath, mFpgaPath);
    QVERIFY(waitForPhase(UpdateSession::Phase(phase), 5));

    // The result is reported before stop() returns; the checks that follow read it without running
    // the event loop.
    mSession->stop();

    // Stopped at once: nothing of the run but the result is reported, not even what was already queued.
    QVERIFY(!mSession->isRunning());
    QCOMPARE(mResult, UpdateSession::Result::Stopped);
    // Remembered so that a late report from the stopped run would show up as a larger count.
    const int events = mEvents.size();
    QVERIFY(mThread->wait(ReportTimeoutMs));
    // The run has returned: whatever it reported is queued already and delivered here.
    QCoreApplication::processEvents();
    QCOMPARE(mEvents.size(), events);
    const VirtualQpix::State state = VirtualQpix::state();
    // A stop in the CPU phase comes before any verification, and a stop in the FPGA phase leaves
    // the one the CPU phase has completed.
    QCOMPARE(state.verifyCount, phase == UpdateSession::FpgaPhase ? 1 : 0);
    QVERIFY(mLogin->waitForRelease());

    const QJsonObject record = lastRecord();
    QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
    // The phase value doubles as the index into the recorded phases, so CPU has to stay 0 and FPGA
    // 1.
    const QJsonObject stopped = record.value(QStringLiteral("phases")).toArray().at(phase).toObject();
    QCOMPARE(stopped.value(QStringLiteral("cause")).toString(), QStringLiteral("stopped by the user"));
}

void TestUpdateSession::deviceLostInEachPhase_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("secondDevice");
    QTest::newRow("unplugged in the CPU phase") << int(UpdateSession::CpuPhase) << false;
    QTest::newRow("unplugged in the FPGA phase") << int(UpdateSession::FpgaPhase) << false;
    QTest::newRow("second Q-PIX in the FPGA phase") << int(UpdateSession::FpgaPhase) << true;
}

void TestUpdateSession::deviceLostInEachPhase()
{
    QFETCH(int, phase);
    QFETCH(bool, secondDevice);
    setUp();
    mSession->start(mCpuPath, mFpgaPath);
    QVERIFY(waitForPhase(UpdateSession::Phase(phase), 5));

    // What the presence monitor reports, as the front ends pass it on.
    mSession->deviceLost(secondDevice ? UpdateFailure::SecondDevice : UpdateFailure::DeviceLost);

    // As with stop(), the result is there when the call returns, although the thread may still be
    // on its way out.
    QCOMPARE(mResult, UpdateSession::Result::Failed);
    // The event before the final "finished" names the device instead of a phase, so a user sees
    // that the Q-PIX was the cause.
    QCOMPARE(mEvents.at(mEvents.size() - 2).kind, QStringLiteral("phase"));
    QCOMPARE(mEvents.at(mEvents.size() - 2).phase, QStringLiteral("Q-PIX"));
    const int events = mEvents.size();
    QVERIFY(mThread->wait(ReportTimeoutMs));
    // The run has returned: whatever it reported is queued already and delivered here.
    QCoreApplication::processEvents();
    QCOMPARE(mEvents.size(), events);
    QCOMPARE(mSession->lastFailure(), secondDevice ? UpdateFailure::SecondDevice : UpdateFailure::DeviceLost);
    QVERIFY(mLogin->waitForRelease());
    QCOMPARE(lastRecord().value(QStringLiteral("result")).toString(), QStringLiteral("failed"));
}

void TestUpdateSession::restartWhileAStoppedRunReturns()
{
    setUp();
    mSession->start(mCpuPath, mFpgaPath);
    QVERIFY(waitForPhase(UpdateSession::CpuPhase, 3));
    mSession->stop();
    // stop() has already reported a result, so both the flag and the events are cleared after it.
    // Left set, the flag would end the wait below before the second run had done anything.
    mFinished = false;
    mEvents.clear();
    FlashProgrammer::setPagePausesForTests(false);

    // Asked for at once: it begins when the stopped run has returned, and nothing of that run leaks in.
    mSession->start(mCpuPath, mFpgaPath);
    QVERIFY(waitFinished());

    QCOMPARE(mResult, UpdateSession::Result::Succeeded);
    // One progress value too many would mean that a page of the stopped run was counted for the
    // new one.
    QCOMPARE(progressIn(QStringLiteral("CPU")), (mCpu.size() + 255) / 256);
    const auto bytes = [](const QByteArray &b) { return std::vector<uint8_t>(b.begin(), b.end()); };
    QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(0, bytes(mCpu))), QString());
    // The stopped attempt and the completed one are recorded separately.
    QCOMPARE(readUpdateRecords(mRecordPath).size(), 2);
}

void TestUpdateSession::failedPhaseIsRecorded()
{
    VirtualQpix::Config config;
    // A guard string the updater does not accept, so the run ends at the request for FU mode,
    // before the flash is touched.
    config.fuGuardString = "NOT-THE-GUARD-16";
    setUp(config);
    mSession->start(mCpuPath, mFpgaPath);
    QVERIFY(waitFinished());

    QCOMPARE(mResult, UpdateSession::Result::Failed);
    QCOMPARE(mEvents.last().kind, QStringLiteral("finished"));
    QCOMPARE(mSession->lastFailure(), UpdateFailure::FUModeRefused);
    // Nothing was erased, so sleep was never held off.
    QVERIFY(mThread->wait(ReportTimeoutMs));
    // The run has returned: whatever it reported is queued already and delivered here.
    QCoreApplication::processEvents();
    QVERIFY(mLogin->inhibitCalls().isEmpty());
    const QJsonObject record = lastRecord();
    QCOMPARE(record.value(QStringLiteral("result")).toString(), QStringLiteral("failed"));
    const QJsonArray phases = record.value(QStringLiteral("phases")).toArray();
    QCOMPARE(
        phases.at(0).toObject().value(QStringLiteral("cause")).toString(), QStringLiteral("FU mode refused"));
    // The FPGA phase never started, yet it has its entry in the record, marked as not run.
    QCOMPARE(phases.at(1).toObject().value(QStringLiteral("result")).toString(), QStringLiteral("not run"));
}

void TestUpdateSession::unusableRecordChangesNothing_data()
{
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<bool>("blocked");
    // One complete record, then a second cut off in the middle without a line end, as a write that
    // was interrupted would leave it.
    QTest::newRow("damaged file") << QByteArray("{\"result\":\"succeeded\"}\n{\"resu") << false;
    QTest::newRow("folder is a file") << QByteArray() << true;
}

void TestUpdateSession::unusableRecordChangesNothing()
{
    QFETCH(QByteArray, existing);
    QFETCH(bool, blocked);
    FlashProgrammer::setPagePausesForTests(false);
    // The test writes the file itself before a session exists, so it has to create the folder too.
    QDir().mkpath(QFileInfo(mRecordPath).absolutePath());
    if (blocked) {
        // A plain file stands where the folder should be, so the record can be neither created nor
        // written. init() sets the usual path again for the next test.
        mRecordPath = mDir.filePath(QStringLiteral("plain-file/updates.jsonl"));
        QFile file(mDir.filePath(QStringLiteral("plain-file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        QFile file(mRecordPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is closed at the end of this block, so the content is on disk before the
        // session adds to it.
        file.write(existing);
    }
    setUp();
    mSession->start(mCpuPath, mFpgaPath);
    QVERIFY(waitFinished());

    // Keeping the record is secondary: an update must succeed even when it cannot be written down.
    QCOMPARE(mResult, UpdateSession::Result::Succeeded);
    if (!blocked) {
        QFile file(mRecordPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // New records are added at the end and the damaged content stays as it was.
        QVERIFY(file.readAll().startsWith(existing));
        int skipped = 0;
        // Two readable records, the old one and the new one, with the cut line skipped. This also
        // shows that the new record starts on a line of its own; joined to the cut line, it would
        // have been lost with it.
        QCOMPARE(readUpdateRecords(mRecordPath, &skipped).size(), 2);
        QCOMPARE(skipped, 1);
    }
}

// No widget is involved, so an application object without a GUI is enough to run the event loop.
QTEST_GUILESS_MAIN(TestUpdateSession)
#include "tst_updatesession.moc"
