/*
 * Tests what is decided about one unit and what several units share: whether an update may
 * proceed, which erase plan a reported version selects, and how a status report is turned into
 * versions and a serial number. It also checks that threads given the same SharedImages read each
 * file once, and that a PostGate lets nothing through after stop has returned. The verdict rows
 * rest on the built-in images being CPU 1.2 and FPGA 1.9, so replacing those images means changing
 * the rows.
 */
#include "imageheader.h"
#include "imageloader.h"
#include "postgate.h"
#include "sharedimages.h"
#include "unitsession.h"
#include "updatefixture.h"
#include "updatefpgathread.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace UpdateFixture;

namespace {

UnitReport installed(uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor, uint32_t fpgaMinor)
{
    UnitReport report;
    report.productId = 0x15AD;
    report.cpuMajor = cpuMajor;
    report.cpuMinor = cpuMinor;
    report.fpgaMajor = fpgaMajor;
    report.fpgaMinor = fpgaMinor;
    return report;
}

// Posts as fast as it can until stopped, counting every post that went through.
class PostingThread : public QThread
{
public:
    PostGate gate {*this};
    // Atomic because the test reads it while the thread may still be running.
    std::atomic<int> posted {0};
    std::atomic<bool> started {false};

protected:
    void run() override
    {
        // The loop ends only when the gate refuses a post. The flag is set after a post went
        // through, so a test that sees it knows that posting is under way.
        while (gate.post([this] { ++posted; }))
            started = true;
    }
};

} // namespace

// Qt Test keeps column values by their meta type, so an enum used in addColumn and QFETCH must be
// declared, and outside any namespace.
Q_DECLARE_METATYPE(UpdateVerdict::Kind)

class TestUnitSession : public QObject
{
    Q_OBJECT

private slots:
    void verdict_data();
    void verdict();
    void erasePlanFollowsReport_data();
    void erasePlanFollowsReport();
    void reportFromStatus();
    void imagesReadOnceForEveryUnit();
    void nothingPostedOnceStopReturns();
};

void TestUnitSession::verdict_data()
{
    QTest::addColumn<UnitReport>("report");
    QTest::addColumn<QString>("cpuImage"); // empty, with fpgaImage empty: the built-in images
    QTest::addColumn<QString>("fpgaImage");
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("allowOlder");
    QTest::addColumn<UpdateVerdict::Kind>("kind");
    QTest::addColumn<int>("reasons");

    using Kind = UpdateVerdict::Kind;
    // The built-in images named as chosen files: the same content, but judged under the rules for
    // chosen files.
    const QString cpu = QString::fromLatin1(EmbeddedCpuImage);
    const QString fpga = QString::fromLatin1(EmbeddedFpgaImage);
    QTest::newRow("older firmware") << installed(1, 1, 1, 9) << QString() << QString() << false << false
                                    << Kind::Proceed << 0;
    QTest::newRow("the built-in versions")
        << installed(1, 2, 1, 9) << QString() << QString() << false << false << Kind::SameVersions << 0;
    // Forcing lifts the refusal of equal versions. It does not lift that of newer firmware, as the
    // newer FPGA row shows, which is forced and still refused.
    QTest::newRow("the built-in versions, forced")
        << installed(1, 2, 1, 9) << QString() << QString() << true << false << Kind::Proceed << 0;
    QTest::newRow("newer CPU") << installed(2, 0, 1, 9) << QString() << QString() << false << false
                               << Kind::InstalledNewer << 1;
    // 10 is newer than 9, number by number, not as text.
    QTest::newRow("newer FPGA minor")
        << installed(1, 2, 1, 10) << QString() << QString() << true << false << Kind::InstalledNewer << 1;
    // The number of reasons follows the number of newer parts, so both are told at once.
    QTest::newRow("both newer") << installed(3, 0, 2, 0) << QString() << QString() << false << false
                                << Kind::InstalledNewer << 2;
    QTest::newRow("newer, older allowed")
        << installed(2, 0, 1, 9) << QString() << QString() << false << true << Kind::Proceed << 0;
    // Chosen files are the user's own choice: no version rule applies to them.
    QTest::newRow("chosen files over the same versions")
        << installed(1, 2, 1, 9) << cpu << fpga << false << false << Kind::Proceed << 0;
    QTest::newRow("chosen files over newer firmware")
        << installed(2, 0, 1, 9) << cpu << fpga << false << false << Kind::Proceed << 0;
    // The installed CPU is newer as well, yet the image is the reason given. The FPGA file is
    // acceptable, so there is one reason.
    QTest::newRow("chosen file missing") << installed(2, 0, 1, 9) << QStringLiteral("/nonexistent/cpu.img")
                                         << fpga << false << false << Kind::ImageRefused << 1;
    // The FPGA image is no CPU image: too large for the CPU area under either erase plan.
    QTest::newRow("chosen files swapped")
        << installed(2, 0, 1, 9) << fpga << cpu << false << false << Kind::ImageRefused << 2;
}

void TestUnitSession::verdict()
{
    QFETCH(UnitReport, report);
    QFETCH(QString, cpuImage);
    QFETCH(QString, fpgaImage);
    QFETCH(bool, force);
    QFETCH(bool, allowOlder);
    QFETCH(UpdateVerdict::Kind, kind);
    QFETCH(int, reasons);

    const UpdateVerdict verdict
        = updateVerdict(report, UpdateImages::chosen(cpuImage, fpgaImage), {force, allowOlder});
    QCOMPARE(verdict.kind, kind);
    QCOMPARE(verdict.reasons.size(), reasons);
    QCOMPARE(verdict.proceeds(), kind == UpdateVerdict::Kind::Proceed);
    // A front end that names the refused file gets it, the CPU image first, with the reason it was given.
    const bool refused = kind == UpdateVerdict::Kind::ImageRefused;
    QCOMPARE(verdict.refusedImages.size(), refused ? reasons : 0);
    if (refused) {
        // In both refused rows the CPU file is among the refused, so it must come first.
        QCOMPARE(verdict.refusedImages.first().path, cpuImage);
        QVERIFY(verdict.refusedImages.first().cpu);
        QCOMPARE(verdict.reasons.first(), verdict.refusedImages.first().text());
    }
}

void TestUnitSession::erasePlanFollowsReport_data()
{
    QTest::addColumn<uint>("cpuMajor");
    QTest::addColumn<bool>("legacy");

    QTest::newRow("1.x") << 1u << true;
    QTest::newRow("2.x") << 2u << false;
}

void TestUnitSession::erasePlanFollowsReport()
{
    QFETCH(uint, cpuMajor);
    QFETCH(bool, legacy);

    UnitSession unit;
    // From the opposite plan, so a report that leaves the plan alone fails.
    unit.thread().setLegacyErase(!legacy);
    unit.setReport(installed(cpuMajor, 5, 1, 9));
    QCOMPARE(unit.thread().legacyErase(), legacy);
}

void TestUnitSession::reportFromStatus()
{
    CurrentReport status;
    status.bytes[CurrentReport::Fx3MajorOffset] = 1;
    // Ten must appear as 1.10, without being cut to 1.1 or padded.
    status.bytes[CurrentReport::Fx3MinorOffset] = 10;
    // Versions are two bytes with the low byte first, so a 1 in the second byte means 256. Reading
    // one byte alone would give 0.
    status.bytes[CurrentReport::FpgaMajorOffset + 1] = 1; // 256
    status.bytes[CurrentReport::FpgaMinorOffset] = 9;
    // The length is given because a plain string would end at the first zero byte. The field is
    // always filled to ten bytes.
    const QByteArray serial("K12\0\0\0\0\0\0\0", 10);
    std::copy(serial.cbegin(), serial.cend(), status.bytes.begin() + CurrentReport::SerialOffset);

    const UnitReport report = UnitReport::fromStatus(0x15AE, status);
    QCOMPARE(report.model(), QStringLiteral("SDI"));
    QCOMPARE(report.cpuVersion(), QStringLiteral("1.10"));
    QCOMPARE(report.fpgaVersion(), QStringLiteral("256.9"));
    // The field as sent for the window, and once cleaned for everything else.
    QCOMPARE(report.serialField.size(), 10);
    QCOMPARE(report.serialField.left(3), QStringLiteral("K12"));
    QCOMPARE(report.serial, QStringLiteral("K12"));
}

void TestUnitSession::imagesReadOnceForEveryUnit()
{
    // Files, not resources: a file's staging is seen opened.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray cpuPath = writeFile(dir, QStringLiteral("cpu.img"), readAll(EmbeddedCpuImage));
    const QByteArray fpgaPath = writeFile(dir, QStringLiteral("fpga.bin"), readAll(EmbeddedFpgaImage));
    int opened = 0;
    // Counts file openings, not calls to prepareImage.
    setStagingHookForTests([&](StagingPoint point) { opened += point == StagingPoint::Opened ? 1 : 0; });
    const auto shared = std::make_shared<SharedImages>();
    UpdateFPGAThread first;
    UpdateFPGAThread second;
    for (UpdateFPGAThread *thread : {&first, &second}) {
        thread->setSharedImages(shared);
        thread->setCpuImagePath(cpuPath);
        thread->setFpgaImagePath(fpgaPath);
        QVERIFY(thread->prepareImage(true));
        QVERIFY(thread->prepareImage(false));
    }
    setStagingHookForTests({});
    // Two threads prepare two files each, four calls in all, but each file is opened once.
    QCOMPARE(opened, 2);
    QCOMPARE(first.stagedHeader().crc, second.stagedHeader().crc);
    // After the loop the staged header is that of the FPGA image, which was prepared last.
    QCOMPARE(first.stagedHeader().length, uint32_t(readAll(EmbeddedFpgaImage).size()));

    // A file that cannot be staged is refused alike for every unit, from the one read.
    UpdateFPGAThread third;
    third.setSharedImages(shared);
    third.setCpuImagePath("/nonexistent/cpu.img");
    QVERIFY(!third.prepareImage(true));
    UpdateFPGAThread fourth;
    fourth.setSharedImages(shared);
    fourth.setCpuImagePath("/nonexistent/cpu.img");
    QVERIFY(!fourth.prepareImage(true));
    // The same text for both units, since the second is answered from the failure already
    // recorded.
    QCOMPARE(fourth.stagingProblem(), third.stagingProblem());
    QVERIFY(!third.stagingProblem().isEmpty());
}

void TestUnitSession::nothingPostedOnceStopReturns()
{
    // Whether a post is under way when stop is called depends on timing, so the race is tried
    // twenty times, each with a new thread and gate.
    for (int round = 0; round < 20; ++round) {
        PostingThread thread;
        thread.start();
        QTRY_VERIFY_WITH_TIMEOUT(thread.started, 10000);
        thread.gate.stop();
        // Taken after stop has returned but while the thread may still be in its loop. Once the
        // thread has ended the count must be the same, so a post that slipped through late would
        // show.
        const int atStop = thread.posted;
        // Also shows that the loop ends by itself once the gate is stopped.
        QVERIFY(thread.wait(10000));
        QCOMPARE(thread.posted.load(), atStop);
    }
}

QTEST_GUILESS_MAIN(TestUnitSession)
#include "tst_unitsession.moc"
