/*
 * Checks the pauses between page programs in two ways. The pause helper is tested alone, in both
 * its precise and its sleeping mode, with single deadlines, sequences and several threads at once.
 * Then a CPU and an FPGA update run against a virtual device, and its recorded traffic shows how
 * long the sender waited after each page program. The precise mode is a global setting, so the
 * cases that change it put it back.
 */
#include "commands.h"
#include "imageheader.h"
#include "pacing.h"
#include "testimages.h"
#include "updatefixture.h"
#include "updatefpgathread.h"
#include "wire.h"

#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

using namespace UpdateFixture;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The pauses the device needs before it takes the next report.
constexpr milliseconds FullPagePause(2);
constexpr milliseconds LastPartialPagePause(15);
constexpr milliseconds HeaderPagePause(3);

// A page number, not a byte address, so it can be compared directly with the address field of a
// report.
constexpr uint32_t FpgaHeaderPage = FpgaFlashAddress / PageSize;
constexpr uint16_t HeaderLength = 20;
// Four full pages and a partial one each.
constexpr int CpuImageWords = 300;
constexpr int FpgaImageSize = 1200;

// Tallies the page programs by the pause they need, so that a missing or extra page fails as well
// as a short gap.
struct ProgramCounts
{
    int full = 0;
    int lastPartial = 0;
    int header = 0;
    // QCOMPARE needs this to compare two tallies.
    bool operator==(const ProgramCounts &other) const
    {
        return full == other.full && lastPartial == other.lastPartial && header == other.header;
    }
};

// QCOMPARE finds this by argument lookup and prints its text on a mismatch; it also frees the
// returned buffer.
char *toString(const ProgramCounts &counts)
{
    return QTest::toString(QStringLiteral("%1 full, %2 last partial, %3 header")
                               .arg(counts.full)
                               .arg(counts.lastPartial)
                               .arg(counts.header));
}

} // namespace

class TestPagePacing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void pausesNeverEndEarly_data();
    void pausesNeverEndEarly();
    void pausesOfSeveralUnitsNeverEndEarly();
    void preciseSleepsLowerTheTimerSlack();

    void deviceWaitsAfterEveryPageProgram_data();
    void deviceWaitsAfterEveryPageProgram();

private:
    QTemporaryDir mDir;
    QByteArray mCpuImage;
    QByteArray mFpgaImage;
};

void TestPagePacing::initTestCase()
{
    // Needed for the enum to pass through queued signals between the update thread and this one.
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    QVERIFY(mDir.isValid());
    mCpuImage = writeFile(mDir, QStringLiteral("small.img"), bootImage(CpuImageWords));
    mFpgaImage = writeFile(mDir, QStringLiteral("small.bin"), TestImages::bitstream(FpgaImageSize));
}

void TestPagePacing::pausesNeverEndEarly_data()
{
    // Each row is a sequence of pauses run one after the other, not a set of separate cases.
    QTest::addColumn<QVector<int>>("microseconds");

    // A deadline 1 ms in the past: the helper has to cope with a negative wait.
    QTest::newRow("deadline passed") << QVector<int> {-1000};
    QTest::newRow("deadline now") << QVector<int> {0};
    QTest::newRow("1 us") << QVector<int> {1};
    QTest::newRow("100 us") << QVector<int> {100};
    QTest::newRow("full page") << QVector<int> {2000};
    QTest::newRow("header page") << QVector<int> {3000};
    QTest::newRow("last partial page") << QVector<int> {15000};
    // One helper paces every kind of page, so what it learns from one kind shapes the next.
    QTest::newRow("pages, then the header page") << QVector<int> {2000, 2000, 2000, 3000};
    QTest::newRow("last partial page, then short ones") << QVector<int> {15000, 1, 100, 2000};
}

void TestPagePacing::pausesNeverEndEarly()
{
    QFETCH(QVector<int>, microseconds);
    // Runs on an early return from a failed check too, so the next case starts in precise mode.
    const auto restore = qScopeGuard([] { setPrecisePauses(true); });
    // A station's pauses only sleep; one update's spin their end. Neither may end early.
    for (bool precise : {true, false}) {
        setPrecisePauses(precise);
        // Repeated, so that whatever the helper learns from one pause shapes the next.
        for (int i = 0; i < 10; ++i) {
            for (int us : microseconds) {
                const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(us);
                pauseUntil(deadline);
                // Read once, so that the check and the message use the same moment.
                const Clock::time_point returned = Clock::now();
                QVERIFY2(returned >= deadline,
                    qPrintable(QStringLiteral("a %1 pause of %2 us returned %3 ns early")
                                   .arg(precise ? QStringLiteral("precise") : QStringLiteral("sleeping"))
                                   .arg(us)
                                   .arg(std::chrono::nanoseconds(deadline - returned).count())));
            }
        }
    }
}

void TestPagePacing::pausesOfSeveralUnitsNeverEndEarly()
{
    // Units pause at once: one paces precisely and the others sleep, or a station's all sleep; none may end
    // early.
    constexpr int Units = 4;
    constexpr int Pauses = 25;
    const auto restore = qScopeGuard([] { setPrecisePauses(true); });
    for (bool precise : {true, false}) {
        setPrecisePauses(precise);
        // Early returns are counted here and checked on the main thread, since a QVERIFY in a
        // worker would only leave its lambda.
        std::atomic<int> early {0};
        std::vector<std::thread> units;
        for (int unit = 0; unit < Units; ++unit) {
            units.emplace_back([&early, unit] {
                for (int i = 0; i < Pauses; ++i) {
                    // Staggers the units, so short and long pauses overlap. Unit 2 takes 100 us at
                    // i = 2, 7, 12, 17 and 22, and 2000 us in its other 20 rounds.
                    const Clock::time_point deadline
                        = Clock::now() + std::chrono::microseconds(i % 5 == unit % 5 ? 100 : 2000);
                    pauseUntil(deadline);
                    if (Clock::now() < deadline)
                        ++early;
                }
            });
        }
        // All units must end before the counter is read and before the next round changes the
        // global mode.
        for (std::thread &unit : units)
            unit.join();
        QVERIFY2(early.load() == 0, precise ? "precise pauses ended early" : "sleeping pauses ended early");
    }
}

void TestPagePacing::preciseSleepsLowerTheTimerSlack()
{
#ifdef Q_OS_LINUX
    // Linux's default slack, which lets every pause end up to 50 us late.
    QCOMPARE(prctl(PR_SET_TIMERSLACK, 50000, 0, 0, 0), 0);
    requestPreciseSleeps();
    // The value is in nanoseconds and belongs to the calling thread, so it is read on the thread
    // that made the request.
    QCOMPARE(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
#else
    QSKIP("timer slack is Linux's");
#endif
}

void TestPagePacing::deviceWaitsAfterEveryPageProgram_data()
{
    QTest::addColumn<int>("latencyUs");

    QTest::newRow("no device latency") << 0;
    QTest::newRow("125 us per report") << 125;
}

void TestPagePacing::deviceWaitsAfterEveryPageProgram()
{
    QFETCH(int, latencyUs);
    VirtualQpix::Config config;
    config.latencyUs = latencyUs;
    QVERIFY(connectDevice(config));
    UpdateFPGAThread thread;
    // Attached before the first start, so that no completion is missed.
    PhaseRecorder recorder(&thread);
    thread.setCpuImagePath(mCpuImage);
    thread.setFpgaImagePath(mFpgaImage);
    // One thread object runs both updates in turn; each has to finish before the next image is
    // prepared.
    for (bool cpu : {true, false}) {
        QVERIFY2(thread.prepareImage(cpu), cpu ? "CPU image refused" : "FPGA image refused");
        thread.start();
        QVERIFY(waitFinished(thread));
    }
    QCOMPARE(recorder.completions,
        (QVector<QPair<QString, ErrorCodes>> {
            {QStringLiteral("CPU"), UpdateSucceeded}, {QStringLiteral("FPGA"), UpdateSucceeded}}));

    std::vector<VirtualQpix::TrafficEntry> sent;
    for (const VirtualQpix::TrafficEntry &entry : VirtualQpix::traffic()) {
        // Only reports sent to the device count, because the pause is measured from one send to
        // the next.
        if (entry.direction == VirtualQpix::TrafficEntry::Out)
            sent.push_back(entry);
    }
    ProgramCounts programs;
    for (size_t i = 0; i < sent.size(); ++i) {
        const VirtualQpix::Report &report = sent[i].bytes;
        if (VirtualQpix::Wire::code(report) != VirtualQpix::Wire::PgmFlashPage)
            continue;
        // Starts from the longest pause, so a partial page that is not the header falls into the
        // strictest case.
        milliseconds required = LastPartialPagePause;
        // Length is tested first: a full page needs the short pause whatever its address.
        if (VirtualQpix::Wire::length(report) == PageSize) {
            required = FullPagePause;
            ++programs.full;
        } else if (VirtualQpix::Wire::address(report) == FpgaHeaderPage) {
            QCOMPARE(VirtualQpix::Wire::length(report), HeaderLength);
            required = HeaderPagePause;
            ++programs.header;
        } else {
            ++programs.lastPartial;
        }
        // Without a following report there is no gap to measure, and the next index would be out
        // of range.
        QVERIFY2(i + 1 < sent.size(), "nothing was sent after the last page program");
        // Truncated to whole microseconds, which can only make the check stricter: 1999.9 us
        // counts as 1999 and fails a 2 ms pause.
        const auto gap
            = std::chrono::duration_cast<std::chrono::microseconds>(sent[i + 1].time - sent[i].time);
        QVERIFY2(gap >= required,
            qPrintable(
                QStringLiteral("%1 us between \"%2\" and \"%3\"")
                    .arg(gap.count())
                    .arg(QString::fromStdString(sent[i].text), QString::fromStdString(sent[i + 1].text))));
    }
    // Two images with four full pages and one partial page each give 2 x 4 = 8 and 2 x 1 = 2; one
    // header page comes on top.
    QCOMPARE(programs, (ProgramCounts {8, 2, 1}));
}

QTEST_GUILESS_MAIN(TestPagePacing)
#include "tst_pagepacing.moc"
