#include "commands.h"
#include "imageheader.h"
#include "pacing.h"
#include "precisesleep.h"
#include "testimages.h"
#include "updatefixture.h"
#include "updatefpgathread.h"
#include "wire.h"

#include <QTest>

#include <chrono>
#include <functional>

using namespace UpdateFixture;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The pauses the device needs before it takes the next report.
constexpr milliseconds FullPagePause(2);
constexpr milliseconds LastPartialPagePause(15);
constexpr milliseconds HeaderPagePause(3);

constexpr uint32_t FpgaHeaderPage = FpgaFlashAddress / PageSize;
constexpr uint16_t HeaderLength = 20;
// Four full pages and a partial one each.
constexpr int CpuImageWords = 300;
constexpr int FpgaImageSize = 1200;

struct ProgramCounts
{
    int full = 0;
    int lastPartial = 0;
    int header = 0;
    bool operator==(const ProgramCounts &other) const
    {
        return full == other.full && lastPartial == other.lastPartial && header == other.header;
    }
};

char *toString(const ProgramCounts &counts)
{
    return QTest::toString(QStringLiteral("%1 full, %2 last partial, %3 header")
                               .arg(counts.full)
                               .arg(counts.lastPartial)
                               .arg(counts.header));
}

using Pause = std::function<void(Clock::time_point)>;

} // namespace

Q_DECLARE_METATYPE(Pause)

class TestPagePacing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void pausesNeverEndEarly_data();
    void pausesNeverEndEarly();

    void deviceWaitsAfterEveryPageProgram_data();
    void deviceWaitsAfterEveryPageProgram();

private:
    QTemporaryDir mDir;
    QByteArray mCpuImage;
    QByteArray mFpgaImage;
};

void TestPagePacing::initTestCase()
{
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    QVERIFY(mDir.isValid());
    mCpuImage = writeFile(mDir, QStringLiteral("small.img"), bootImage(CpuImageWords));
    mFpgaImage = writeFile(mDir, QStringLiteral("small.bin"), TestImages::bitstream(FpgaImageSize));
}

void TestPagePacing::pausesNeverEndEarly_data()
{
    QTest::addColumn<Pause>("pause");
    QTest::addColumn<int>("microseconds");

    const QPair<const char *, Pause> helpers[] = {
        {"page pause", [](Clock::time_point deadline) { sleepUntil(deadline); }},
        {"header page pause", [](Clock::time_point deadline) { pauseUntil(deadline); }},
    };
    for (const auto &helper : helpers) {
        for (int microseconds : {-1000, 0, 1, 100, 2000, 15000})
            QTest::addRow("%s, %d us", helper.first, microseconds) << helper.second << microseconds;
    }
}

void TestPagePacing::pausesNeverEndEarly()
{
    QFETCH(Pause, pause);
    QFETCH(int, microseconds);
    // Repeated, so that whatever the helper learns from one pause shapes the next.
    for (int i = 0; i < 10; ++i) {
        const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(microseconds);
        pause(deadline);
        const Clock::time_point returned = Clock::now();
        QVERIFY2(returned >= deadline,
            qPrintable(QStringLiteral("returned %1 ns early")
                           .arg(std::chrono::nanoseconds(deadline - returned).count())));
    }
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
    PhaseRecorder recorder(&thread);
    thread.setCpuImagePath(mCpuImage);
    thread.setFpgaImagePath(mFpgaImage);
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
        if (entry.direction == VirtualQpix::TrafficEntry::Out)
            sent.push_back(entry);
    }
    ProgramCounts programs;
    for (size_t i = 0; i < sent.size(); ++i) {
        const VirtualQpix::Report &report = sent[i].bytes;
        if (VirtualQpix::Wire::code(report) != VirtualQpix::Wire::PgmFlashPage)
            continue;
        milliseconds required = LastPartialPagePause;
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
        QVERIFY2(i + 1 < sent.size(), "nothing was sent after the last page program");
        const auto gap
            = std::chrono::duration_cast<std::chrono::microseconds>(sent[i + 1].time - sent[i].time);
        QVERIFY2(gap >= required,
            qPrintable(
                QStringLiteral("%1 us between \"%2\" and \"%3\"")
                    .arg(gap.count())
                    .arg(QString::fromStdString(sent[i].text), QString::fromStdString(sent[i + 1].text))));
    }
    QCOMPARE(programs, (ProgramCounts {8, 2, 1}));
}

QTEST_GUILESS_MAIN(TestPagePacing)
#include "tst_pagepacing.moc"
