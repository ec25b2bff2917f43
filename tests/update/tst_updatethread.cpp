/*
 * Runs UpdateFPGAThread through whole update phases against the simulated device VirtualQpix and
 * checks both ends: the signals the thread emits, and the reports, erases and flash contents the
 * device records. A test connects a device with a chosen Config, points the thread at an image and
 * usually lets runPhase() stage it, start the thread and wait. Where a fault must hit an exact
 * report, calibrate() first makes an undisturbed run to find its number. The device, the global
 * ImageHeader and the page pause switch are shared, so init() and a new connectDevice() come
 * before each row's checks.
 */
#include "imageheader.h"
#include "updatefixture.h"
#include "updatefpgathread.h"

#include "commandreport.h"
#include "commands.h"
#include "flashprogrammer.h"
#include "winhid.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>

using namespace UpdateFixture;

namespace {

using Completion = QPair<QString, ErrorCodes>;
using Completions = QVector<Completion>;

// The first page of the FPGA area holds the image header, so the bitstream itself starts 256 bytes
// later.
constexpr uint32_t FpgaFirstPageAddress = FpgaFlashAddress + 256;
constexpr uint32_t FpgaHeaderPage = FpgaFlashAddress / 256;
// 0x140000 is 1310720 bytes, or twenty 64 KiB sectors: numbers 0 to 19, up to the last sector that
// fullUpdate() expects to be erased.
constexpr uint32_t PrefilledSpan = 0x140000;
// Four full pages and a partial one: progress 0, 20, 40, 60, 80.
constexpr int SmallImageWords = 300;

// Builds the 20 header bytes by hand: kind, flash address, length, a zero word and the CRC, each
// as a little-endian 32-bit value. It does not use ImageHeaderRecord, so a layout error there
// cannot hide in the expected value.
QByteArray expectedFpgaHeader(const QByteArray &image)
{
    const quint32 words[] = {ImageKindFpga, FpgaFlashAddress, quint32(image.size()), 0,
        VirtualQpix::crc32(reinterpret_cast<const uint8_t *>(image.constData()), size_t(image.size()))};
    QByteArray header(int(sizeof words), '\0');
    for (int i = 0; i < 5; ++i)
        qToLittleEndian(words[i], header.data() + 4 * i);
    return header;
}

// Empty when the flash matches. Callers compare the result with QString(), so a mismatch prints
// its description in the test output.
QString flashDifference(uint32_t address, const QByteArray &expected)
{
    return QString::fromStdString(VirtualQpix::compareFlash(address, toVector(expected)));
}

// Accepts repeated values but no step back. The end at 99 holds for images of at least 100 pages:
// with 688 pages the last gives 687 * 100 / 688 = 99, while the five-page image stops at 80 and
// would not pass.
bool progressWellFormed(const QVector<int> &values)
{
    return !values.isEmpty() && values.first() == 0 && values.last() == 99
        && std::is_sorted(values.begin(), values.end());
}

} // namespace

// The tests run real worker threads, so results are read after waitFinished() or through atomics.
class TestUpdateThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void fullUpdate_data();
    void fullUpdate();

    void pageFailureEndsPhase_data();
    void pageFailureEndsPhase();
    void fpgaHeaderWriteFailureEndsPhase();
    void silentDeviceFailsWithinBound();
    void fuModeFailureErasesNothing();

    void failedStagingFlashesNothing_data();
    void failedStagingFlashesNothing();

    void stopEndsRunSilently_data();
    void stopEndsRunSilently();

private:
    // Runs one phase on a fresh device of this configuration and returns the output report number (as
    // counted by the device's write calls) of the nth report with this code.
    int calibrate(const VirtualQpix::Config &config, bool cpu, const QByteArray &path, uint8_t code, int nth);
    Completions runPhase(UpdateFPGAThread &thread, PhaseRecorder &recorder, bool cpu);

    QTemporaryDir mDir;
    // Both members hold the paths of the files, not their contents.
    QByteArray mSmallCpu;
    QByteArray mSmallFpga;
};

void TestUpdateThread::initTestCase()
{
    // QSignalSpy and queued connections can carry an ErrorCodes argument only if the type is
    // registered.
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    // A silent device costs a few expired reads per wait; short ones keep those rows quick.
    hidDevice.setReadTimeoutMs(50);
    QVERIFY(mDir.isValid());
    mSmallCpu = writeFile(mDir, QStringLiteral("small.img"), bootImage(SmallImageWords));
    // 1100 bytes make four full pages and one of 76 bytes, and lie above the 1 KiB minimum that
    // the content check sets for an FPGA image.
    QByteArray bitstream(1100, '\0');
    for (int i = 0; i < bitstream.size(); ++i)
        bitstream[i] = char(i * 13 + 1);
    mSmallFpga = writeFile(mDir, QStringLiteral("small.bin"), bitstream);
}

void TestUpdateThread::init()
{
    ImageHeader = ImageHeaderRecord();
    // The pauses between pages have a test of their own; here they would only add seconds per update.
    FlashProgrammer::setPagePausesForTests(false);
}

// Clears the recorder first, so one recorder can serve several phases in a row. Failed staging or
// a timeout gives only a warning here; the caller notices it because the returned completions
// differ from the expected ones.
Completions TestUpdateThread::runPhase(UpdateFPGAThread &thread, PhaseRecorder &recorder, bool cpu)
{
    recorder.clear();
    if (!thread.prepareImage(cpu))
        qWarning("staging failed");
    thread.start();
    if (!waitFinished(thread))
        qWarning("the phase did not end");
    return recorder.completions;
}

// The number found is valid for a later run only with the same configuration, image and kind,
// because then the same reports go out in the same order. Callers must connect the device again
// afterwards, so that its count starts anew.
int TestUpdateThread::calibrate(
    const VirtualQpix::Config &config, bool cpu, const QByteArray &path, uint8_t code, int nth)
{
    if (!connectDevice(config))
        return 0;
    UpdateFPGAThread thread;
    PhaseRecorder recorder(&thread);
    // The phase reads just one of the two paths, chosen by cpu, so both can be set to the same
    // file.
    thread.setCpuImagePath(path);
    thread.setFpgaImagePath(path);
    runPhase(thread, recorder, cpu);
    return positionOfSent(code, nth);
}

void TestUpdateThread::fullUpdate_data()
{
    QTest::addColumn<int>("cpuMajor");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QVector<uint>>("cpuErases");
    QTest::addColumn<QVector<uint>>("fpgaErases");

    // The legacy plan erases the CPU area as four sectors, the newer one as a single block with
    // number 0. For the FPGA image the legacy plan adds one spare sector, 19, at the end.
    QTest::newRow("legacy cpu 1.2") << 1 << true << QVector<uint> {0, 1, 2, 3}
                                    << QVector<uint> {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    QTest::newRow("cpu 2.0") << 2 << false << QVector<uint> {0}
                             << QVector<uint> {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
}

void TestUpdateThread::fullUpdate()
{
    QFETCH(int, cpuMajor);
    QFETCH(bool, legacy);
    QFETCH(QVector<uint>, cpuErases);
    QFETCH(QVector<uint>, fpgaErases);
    VirtualQpix::Config config;
    // Gives version 1.2 for the legacy row and 2.0 for the other. setLegacyErase() below must
    // agree with it, since the test sets the plan itself.
    config.cpuVersion = {uint16_t(cpuMajor), uint16_t(legacy ? 2 : 0)};
    QVERIFY(connectDevice(config));
    // Old contents everywhere the images go: a missing erase shows up as a program over unerased flash.
    VirtualQpix::writeFlash(0, std::vector<uint8_t>(PrefilledSpan, 0x00));
    const QByteArray cpuImage = readAll(EmbeddedCpuImage);
    const QByteArray fpgaImage = readAll(EmbeddedFpgaImage);

    UpdateFPGAThread thread;
    PhaseRecorder recorder(&thread);
    thread.setLegacyErase(legacy);
    thread.setCpuImagePath(EmbeddedCpuImage);
    thread.setFpgaImagePath(EmbeddedFpgaImage);

    QCOMPARE(
        runPhase(thread, recorder, true), Completions {qMakePair(QStringLiteral("CPU"), UpdateSucceeded)});
    // One value per page of up to 256 bytes, so the CPU image takes 688 pages.
    QCOMPARE(recorder.progress.size(), 688);
    QVERIFY(progressWellFormed(recorder.progress));
    QCOMPARE(recorder.progressAfterCompletion, 0);
    // The batches carry the same values, every one of them before the completion.
    QCOMPARE(recorder.batched, recorder.progress);
    QCOMPARE(recorder.batchesAfterCompletion, 0);
    QCOMPARE(countSent(CmdEnableFUMode), 1);
    std::vector<uint32_t> erased = eraseNumbers();
    QCOMPARE(QVector<uint>(erased.begin(), erased.end()), cpuErases);
    // Read before the second phase, because that phase's verification replaces the value.
    QVERIFY(VirtualQpix::state().lastVerifyMatched);

    // Resets the counts of sent reports but not the device's list of erases. That is why the FU
    // mode count starts from 0 below, while the erase list still begins with the CPU sectors.
    VirtualQpix::clearTraffic();
    QCOMPARE(
        runPhase(thread, recorder, false), Completions {qMakePair(QStringLiteral("FPGA"), UpdateSucceeded)});
    // The header page sends no progress. 3136 data pages and the header take at most 803072 bytes,
    // which is 13 sectors: 6 to 18, as in the second row.
    QCOMPARE(recorder.progress.size(), 3136);
    QVERIFY(progressWellFormed(recorder.progress));
    QCOMPARE(recorder.progressAfterCompletion, 0);
    QCOMPARE(recorder.batched, recorder.progress);
    QCOMPARE(recorder.batchesAfterCompletion, 0);
    // The device is still in FU mode from the CPU phase, so the FPGA phase does not ask for it
    // again.
    QCOMPARE(countSent(CmdEnableFUMode), 0);
    erased = eraseNumbers();
    QCOMPARE(QVector<uint>(erased.begin(), erased.end()), cpuErases + fpgaErases);

    const VirtualQpix::State state = VirtualQpix::state();
    QCOMPARE(flashDifference(CpuFlashAddress, cpuImage), QString());
    // Checked after both phases, so the CPU comparison above also shows that the FPGA phase did
    // not disturb the CPU area.
    QCOMPARE(flashDifference(FpgaFirstPageAddress, fpgaImage), QString());
    QCOMPARE(flashDifference(FpgaFlashAddress, expectedFpgaHeader(fpgaImage)), QString());
    QCOMPARE(state.programs.front().page, 0u);
    // Counts programs over flash that was not erased. The zeros written at the start would raise
    // it if a sector had been left out of the erase plan.
    QCOMPARE(state.overwriteCount, 0);
    // One verification per phase.
    QCOMPARE(state.verifyCount, 2);
    QVERIFY(state.lastVerifyMatched);
    QVERIFY(state.deviceErrors.empty());
}

// Both rows stop at the same page but by different means: the device disappears, or a single write
// call fails while the device stays connected.
void TestUpdateThread::pageFailureEndsPhase_data()
{
    QTest::addColumn<bool>("unplug");

    QTest::newRow("device unplugged at the third page program") << true;
    QTest::newRow("third page program not written") << false;
}

void TestUpdateThread::pageFailureEndsPhase()
{
    QFETCH(bool, unplug);
    VirtualQpix::Config config;
    if (unplug) {
        config.unplugAtPage = 3;
    } else {
        // A first run without the fault finds which write call carries the third page program; the
        // second run then fails exactly that call.
        const int write = calibrate(config, true, mSmallCpu, CmdPgmFlashPage, 3);
        QVERIFY(write > 0);
        config.failWrite = write;
    }
    QVERIFY(connectDevice(config));
    UpdateFPGAThread thread;
    PhaseRecorder recorder(&thread);
    thread.setCpuImagePath(mSmallCpu);

    QCOMPARE(runPhase(thread, recorder, true), Completions {qMakePair(QStringLiteral("CPU"), UpdateFailed)});

    // Progress is sent after a page is done: 0 for the first of five pages and 20 for the second.
    // The third fails and sends none.
    QCOMPARE(recorder.progress, (QVector<int> {0, 20}));
    // A failed phase, too, sends what it has written before its end.
    QCOMPARE(recorder.batched, recorder.progress);
    QCOMPARE(recorder.batchesAfterCompletion, 0);
    QCOMPARE(VirtualQpix::state().programs.size(), size_t(2));
    // Pages one to three carried their data; nothing of a fourth page went out.
    QCOMPARE(countSent(CmdWritePageData), 15);
}

void TestUpdateThread::fpgaHeaderWriteFailureEndsPhase()
{
    VirtualQpix::Config config;
    // No CPU phase comes before this one to enter FU mode, so the device is told not to insist on
    // it.
    config.requireFUMode = false;
    // The first page program of an FPGA phase belongs to the header page, which goes out before
    // the bitstream.
    const int headerProgram = calibrate(config, false, mSmallFpga, CmdPgmFlashPage, 1);
    QVERIFY(headerProgram > 0);
    config.failWrite = headerProgram;
    QVERIFY(connectDevice(config));
    UpdateFPGAThread thread;
    PhaseRecorder recorder(&thread);
    thread.setFpgaImagePath(mSmallFpga);

    QCOMPARE(
        runPhase(thread, recorder, false), Completions {qMakePair(QStringLiteral("FPGA"), UpdateFailed)});

    // A device that refuses a report gets nothing more: no page, no verification request.
    QCOMPARE(recorder.progress, QVector<int>());
    // The cause must be recorded as a lost device, not as a failed verification.
    QCOMPARE(thread.lastFailure(), UpdateFailure::DeviceLost);
    QCOMPARE(countSent(CmdWritePageData), 0);
    QCOMPARE(countSent(CmdVerifyImageCrc), 0);
    QVERIFY(VirtualQpix::state().programs.empty());
}

void TestUpdateThread::silentDeviceFailsWithinBound()
{
    VirtualQpix::Config config;
    const int secondProgram = calibrate(config, true, mSmallCpu, CmdPgmFlashPage, 2);
    QVERIFY(secondProgram > 0);
    // The device accepts the report that programs the second page and then stops answering. Both
    // pages still send their progress, and the phase ends when its wait for an answer runs out.
    config.stallAfterReports = secondProgram;
    QVERIFY(connectDevice(config));
    UpdateFPGAThread thread;
    PhaseRecorder recorder(&thread);
    thread.setCpuImagePath(mSmallCpu);

    // If the thread hung, runPhase() would return without a completion and this comparison would
    // fail.
    QCOMPARE(runPhase(thread, recorder, true), Completions {qMakePair(QStringLiteral("CPU"), UpdateFailed)});
    QCOMPARE(recorder.progress, (QVector<int> {0, 20}));
}

void TestUpdateThread::fuModeFailureErasesNothing()
{
    VirtualQpix::Config config;
    // The device would take pages even outside FU mode. The zero counts below therefore show that
    // the thread itself stopped, not that the device turned its requests away.
    config.requireFUMode = false;
    // Differs from the string the thread sends, so the device refuses to enter FU mode.
    config.fuGuardString = "NOT-THE-GUARD-16";
    QVERIFY(connectDevice(config));
    UpdateFPGAThread thread;
    PhaseRecorder recorder(&thread);
    thread.setCpuImagePath(mSmallCpu);
    QLoggingCategory::setFilterRules(QStringLiteral("qpix.update.debug=true"));
    QTest::ignoreMessage(QtDebugMsg, "Could not enter firmware update mode \n\r");

    const Completions completions = runPhase(thread, recorder, true);
    // Reset before the first check, since a failing QCOMPARE leaves the function at once and would
    // carry the filter rule into the next tests.
    QLoggingCategory::setFilterRules(QString());

    // Outside FU mode a real device ignores every page: the phase fails before anything is erased.
    QCOMPARE(completions, Completions {qMakePair(QStringLiteral("CPU"), UpdateFailed)});
    QCOMPARE(thread.lastFailure(), UpdateFailure::FUModeRefused);
    QVERIFY(!VirtualQpix::state().inFUMode);
    QCOMPARE(countSent(CmdEraseFlashSector), 0);
    QCOMPARE(countSent(CmdWriteImageHeader), 0);
    QCOMPARE(countSent(CmdPgmFlashPage), 0);
    QVERIFY(recorder.progress.isEmpty());
}

// In the last row goodPath is empty, so nothing is staged and the run must end without a
// completion. The other rows expect one failure, named after the kind whose staging failed.
void TestUpdateThread::failedStagingFlashesNothing_data()
{
    QTest::addColumn<QByteArray>("goodPath");
    QTest::addColumn<bool>("goodCpu");
    QTest::addColumn<QByteArray>("badPath");
    QTest::addColumn<bool>("badCpu");
    QTest::addColumn<Completions>("expected");

    const QByteArray missing = mDir.filePath(QStringLiteral("absent.bin")).toUtf8();
    const QByteArray empty = writeFile(mDir, QStringLiteral("empty.bin"), QByteArray());
    const Completions cpuFailed {qMakePair(QStringLiteral("CPU"), UpdateFailed)};
    const Completions fpgaFailed {qMakePair(QStringLiteral("FPGA"), UpdateFailed)};

    QTest::newRow("fpga missing after cpu") << mSmallCpu << true << missing << false << fpgaFailed;
    QTest::newRow("fpga empty after cpu") << mSmallCpu << true << empty << false << fpgaFailed;
    QTest::newRow("cpu refused after fpga") << mSmallFpga << false << mSmallFpga << true << cpuFailed;
    QTest::newRow("cpu missing after cpu") << mSmallCpu << true << missing << true << cpuFailed;
    QTest::newRow("nothing ever staged") << QByteArray() << true << QByteArray() << true << Completions {};
}

void TestUpdateThread::failedStagingFlashesNothing()
{
    QFETCH(QByteArray, goodPath);
    QFETCH(bool, goodCpu);
    QFETCH(QByteArray, badPath);
    QFETCH(bool, badCpu);
    QFETCH(Completions, expected);
    QVERIFY(connectDevice());
    UpdateFPGAThread thread;
    QSignalSpy completions(&thread, &UpdateFPGAThread::PostFPGAUpdateComplete);
    QSignalSpy progress(&thread, &UpdateFPGAThread::PostUpdateProgressAmount);

    if (!goodPath.isEmpty()) {
        thread.setCpuImagePath(goodPath);
        thread.setFpgaImagePath(goodPath);
        // A valid image is staged first. If the failed staging below left it in place, the thread
        // would flash it, and the report count at the end would show that.
        QVERIFY(thread.prepareImage(goodCpu));
        thread.setCpuImagePath(badPath);
        thread.setFpgaImagePath(badPath);
        QVERIFY(!thread.prepareImage(badCpu));
    }
    thread.start();
    QVERIFY(waitFinished(thread));

    QCOMPARE(completions.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(completions.at(i).at(0).toString(), expected.at(i).first);
        QCOMPARE(completions.at(i).at(1).value<ErrorCodes>(), expected.at(i).second);
    }
    QCOMPARE(progress.size(), 0);
    // The thread must fail before it talks to the device at all, so not even a query goes out.
    QCOMPARE(VirtualQpix::state().outputReports, uint64_t(0));
}

void TestUpdateThread::stopEndsRunSilently_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("stopAtProgress");
    QTest::addColumn<bool>("fromWorker");

    QTest::newRow("stopped by the window mid-phase") << QByteArray(EmbeddedCpuImage) << 10 << false;
    // The run is about to report success; the stop must still silence it.
    QTest::newRow("stopped at the last page") << mSmallCpu << 5 << true;
}

void TestUpdateThread::stopEndsRunSilently()
{
    QFETCH(QByteArray, image);
    QFETCH(int, stopAtProgress);
    QFETCH(bool, fromWorker);
    QVERIFY(connectDevice());
    // With its pauses the phase still runs when the window's stop comes.
    FlashProgrammer::setPagePausesForTests(!fromWorker);
    UpdateFPGAThread thread;
    thread.setCpuImagePath(image);
    std::atomic<int> progressCount {0};
    std::atomic<int> completionCount {0};
    std::atomic<int> progressAtStop {-1};
    // Direct connections count each emission on the emitting thread, at the moment it happens.
    connect(&thread, &UpdateFPGAThread::PostUpdateProgressAmount, [&](int) {
        // The equality is met once. In the later five-page run the count goes on from 5 to 10, so
        // the worker does not stop itself a second time.
        if (++progressCount == stopAtProgress && fromWorker) {
            thread.stop();
            progressAtStop = progressCount.load();
        }
    });
    connect(&thread, &UpdateFPGAThread::PostFPGAUpdateComplete, [&] { ++completionCount; });

    QVERIFY(thread.prepareImage(true));
    thread.start();
    if (!fromWorker) {
        // Polling may notice the count late, when it is already past the limit. For that reason
        // the checks below use the value read after stop() and not stopAtProgress.
        QTRY_VERIFY_WITH_TIMEOUT(progressCount >= stopAtProgress, 30000);
        thread.stop();
        progressAtStop = progressCount.load();
    }
    QVERIFY(waitFinished(thread, 10000));
    // progressAtStop starts at -1, so this also fails if the stop was never reached.
    QVERIFY(progressAtStop >= stopAtProgress);

    // A progress value sent after stop() returned would make the two counts differ.
    QCOMPARE(progressCount.load(), progressAtStop);
    QCOMPARE(completionCount.load(), 0);
    const VirtualQpix::State state = VirtualQpix::state();
    // At most the page in flight when the stop came still reached the flash.
    QVERIFY(state.programs.size() <= size_t(progressAtStop.load()) + 1);
    // Holds for the last-page row as well: with all five pages written, the stop still comes
    // before the verification request.
    QCOMPARE(state.verifyCount, 0);

    // The same object runs the next phase as if nothing had happened.
    PhaseRecorder recorder(&thread);
    thread.setCpuImagePath(mSmallCpu);
    QCOMPARE(
        runPhase(thread, recorder, true), Completions {qMakePair(QStringLiteral("CPU"), UpdateSucceeded)});
    // The stopped run left part of an image in the flash. A full match shows that the new phase
    // erased and wrote the area again.
    QCOMPARE(flashDifference(CpuFlashAddress, readAll(QString::fromUtf8(mSmallCpu))), QString());
}

QTEST_GUILESS_MAIN(TestUpdateThread)
#include "tst_updatethread.moc"
