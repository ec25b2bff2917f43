// Every fault the device can show, at every step of an update, through the real engine (scan, presence
// monitor, both phases) and the virtual Q-PIX: no row may end in success, none may outlast its fault by
// more than the bound, and nothing may be written outside the planned erase.

#include "clisession.h"
#include "commandreport.h"
#include "commands.h"
#include "flashprogrammer.h"
#include "imageheader.h"
#include "imageloader.h"
#include "testimages.h"
#include "updatefixture.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

// A fault must end the update this soon after it took effect, whatever the step.
constexpr auto FaultBound = std::chrono::seconds(10);
// The outer limit for a whole session. When it runs out, the result keeps finished as false and
// the row fails with the session's text.
constexpr int SessionTimeoutMs = 120000;
// Short reads, and few of them, keep silent rows fast; one row keeps the product's reads.
constexpr int TestReadTimeoutMs = 50;
constexpr int TestExpiredReadLimit = 2;
constexpr int TestMonitorPauseMs = 100;
// Fills the whole flash before each session. It differs from 0xFF, which erased NOR flash reads
// as, so a stray erase shows up as well as a stray write.
constexpr uint8_t Pattern = 0x5A;
constexpr uint32_t FlashSize = VirtualQpix::FlashSize;

// What happens to an image file while it is staged.
enum class FileChange { CutShort, CutWhileRead, Grown, RewrittenWhileRead, Replaced };

// WrongFuGuard is a property of the device for the whole session, while the others take effect at
// a chosen report or page program. None has no row.
enum class Fault { None, Unplug, Silent, BusyForever, FailedWrite, PageRefused, WrongFuGuard, SecondDevice };

// Where a fault takes effect: the first report of the step that it hits.
enum class Point {
    FuEntry,
    Erase,
    CpuHeader,
    FirstPage,
    MiddlePage,
    LastCpuPage,
    FpgaHeader,
    LastFpgaPage,
    Verify
};

// The paths are what a session is given and the bytes are what the flash is compared with. For the
// built-in images only the bytes are filled in.
struct Images
{
    QString cpuPath;
    QString fpgaPath;
    QByteArray cpu;
    QByteArray fpga;
};

struct SessionResult
{
    bool finished = false;
    int exitCode = -1;
    QString text; // stdout and stderr
    QJsonObject document; // what --json prints
    Clock::time_point started;
    Clock::time_point ended;
};

// Half open: end is the first byte after the range.
struct Extent
{
    uint32_t start;
    uint32_t end;
};

// The byte ranges the update plans to erase for these image lengths.
std::vector<Extent> plannedErase(uint32_t cpuLength, uint32_t fpgaLength, bool legacy)
{
    // Block numbers count in erase units, and the unit depends on the area and the erase mode.
    // With a unit of 4096, block 3 becomes bytes 12288 up to, but not including, 16384.
    std::vector<Extent> extents;
    const auto add = [&](uint32_t area, uint32_t length) {
        const uint32_t unit = FlashProgrammer::eraseUnit(area, legacy);
        for (uint32_t block : FlashProgrammer::eraseBlocks(area, length, legacy))
            extents.push_back({block * unit, (block + 1) * unit});
    };
    add(CpuFlashAddress, cpuLength);
    add(FpgaFlashAddress, fpgaLength);
    return extents;
}

// Empty when every byte outside the planned erase still holds the pattern written before the update.
QString writtenOutsidePlan(const std::vector<Extent> &plan)
{
    // Works on a copy of the flash. Painting the planned ranges with the pattern hides whatever
    // the update did there, so one search for a different byte then covers everything outside
    // them. Only the first such byte is reported. The end is clamped because a last block may
    // reach past the flash.
    std::vector<uint8_t> flash = VirtualQpix::readFlash(0, FlashSize);
    for (const Extent &extent : plan)
        std::fill(flash.begin() + extent.start, flash.begin() + std::min(extent.end, FlashSize), Pattern);
    const auto changed = std::find_if(flash.begin(), flash.end(), [](uint8_t b) { return b != Pattern; });
    if (changed == flash.end())
        return QString();
    return QStringLiteral("byte at 0x%1 changed").arg(changed - flash.begin(), 0, 16);
}

// The next step a failure there must name: nothing was erased yet, the CPU area was, or the FPGA area was.
// Only a Q-PIX that left with its CPU area erased comes back as its boot loader.
QStringList expectedSteps(Fault fault, Point point)
{
    if (fault == Fault::WrongFuGuard)
        return {QStringLiteral("retry")};
    // A refused page program is the first one after the point; a second unit is noticed at the monitor's
    // next look, before or after the erase.
    if (point == Point::FuEntry && fault != Fault::PageRefused)
        return fault == Fault::SecondDevice ? QStringList {QStringLiteral("retry"), QStringLiteral("update")}
                                            : QStringList {QStringLiteral("retry")};
    const bool cpuArea = point != Point::FpgaHeader && point != Point::LastFpgaPage && point != Point::Verify;
    return {cpuArea && fault == Fault::Unplug ? QStringLiteral("repair") : QStringLiteral("update")};
}

QString describe(const VirtualQpix::State &state)
{
    QStringList errors;
    for (const std::string &error : state.deviceErrors)
        errors << QString::fromStdString(error);
    return errors.join(QStringLiteral("; "));
}

} // namespace

using UpdateFixture::sentReports;

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(VirtualQpix::Version)
Q_DECLARE_METATYPE(Point)
Q_DECLARE_METATYPE(FileChange)

class TestFaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void cleanUpdate_data();
    void cleanUpdate();

    void faultFailsTheUpdate_data();
    void faultFailsTheUpdate();

    void fileChangedWhileStaged_data();
    void fileChangedWhileStaged();

private:
    SessionResult runSession(const VirtualQpix::Config &config, const Images *images, bool force = false);
    // The 1-based number, among all output reports of a clean update, of the first report of a step.
    int positionOf(Point point) const;
    // The 1-based number of the first page program at or after a report; 0 when none follows it.
    int pageProgramAtOrAfter(int position) const;
    // The report position of the nth (1-based) page program.
    int positionOfPageProgram(int nth) const;

    // Holds the image files for as long as the test object lives, since each session on the small
    // images opens them by path.
    QTemporaryDir mDir;
    Images mSmall;
    // Recorded once by initTestCase and only read afterwards. Index 0 is report 1.
    std::vector<VirtualQpix::Report> mCleanTraffic;
};

// Writes the small images and records one clean update. The fault rows repeat that session with
// the same images and default device, so a report number found in this recording names the same
// step in their sessions, up to the fault.
void TestFaultMatrix::initTestCase()
{
    // Signals that carry these types between threads can only be queued once the types are
    // registered by name.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    QVERIFY(mDir.isValid());
    // Nine full pages and a partial one for the CPU, twelve and a partial one for the FPGA.
    mSmall.cpu = TestImages::bootImage(580);
    // 3200 bytes are twelve pages of 256 and 128 bytes over.
    mSmall.fpga = TestImages::bitstream(3200, 7);
    mSmall.cpuPath = mDir.filePath(QStringLiteral("small.img"));
    mSmall.fpgaPath = mDir.filePath(QStringLiteral("small.bin"));
    for (const auto &file :
        {qMakePair(mSmall.cpuPath, mSmall.cpu), qMakePair(mSmall.fpgaPath, mSmall.fpga)}) {
        QFile out(file.first);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(file.second), qint64(file.second.size()));
    }
    hidDevice.setReadTimeoutMs(TestReadTimeoutMs);
    setExpiredReadLimit(TestExpiredReadLimit);

    // The steps of a clean update, located once in its traffic.
    const SessionResult clean = runSession(VirtualQpix::Config(), &mSmall);
    QCOMPARE(clean.exitCode, int(ExitOk));
    mCleanTraffic = sentReports();
    // positionOf gives 0 for every step when the traffic lacks the expected shape, and 0 > 0 fails
    // here, so this also checks that the steps could be located.
    QVERIFY(positionOf(Point::Verify) > positionOf(Point::LastFpgaPage));
}

// The read timeout, the expired-read limit and the page pauses outlive a session. Restoring them
// after each row, even one that failed halfway, keeps the rows independent of their order.
void TestFaultMatrix::cleanup()
{
    hidDevice.setReadTimeoutMs(TestReadTimeoutMs);
    setExpiredReadLimit(TestExpiredReadLimit);
    FlashProgrammer::setPagePausesForTests(true);
}

SessionResult TestFaultMatrix::runSession(const VirtualQpix::Config &config, const Images *images, bool force)
{
    VirtualQpix::reset(config);
    VirtualQpix::writeFlash(0, std::vector<uint8_t>(FlashSize, Pattern));
    QString outText;
    QString errText;
    QTextStream out(&outText);
    QTextStream err(&errText);
    CliSession::Options options;
    options.command = CliSession::Command::Update;
    options.scanPauseMs = 10;
    options.monitorPauseMs = TestMonitorPauseMs;
    options.force = force;
    options.json = true;
    if (images) {
        options.cpuImage = images->cpuPath;
        options.fpgaImage = images->fpgaPath;
    }
    SessionResult result;
    {
        CliSession session(options, out, err);
        connect(&session, &CliSession::finished, this, [&](int exitCode) {
            result.ended = Clock::now();
            result.exitCode = exitCode;
            result.finished = true;
        });
        result.started = Clock::now();
        if (session.start())
            (void)QTest::qWaitFor([&] { return result.finished; }, SessionTimeoutMs);
    }
    out.flush();
    err.flush();
    result.text = outText + errText;
    result.document = QJsonDocument::fromJson(outText.toUtf8()).object();
    return result;
}

// Sorts the clean update's reports by their command byte and picks the step's first one. It relies
// on the CPU image being sent before the FPGA image, and returns 0 if the traffic does not have
// the expected shape.
int TestFaultMatrix::positionOf(Point point) const
{
    std::vector<int> pagePrograms;
    std::vector<int> headers;
    std::vector<int> fuEntries;
    int firstErase = 0;
    for (size_t i = 0; i < mCleanTraffic.size(); ++i) {
        const int position = int(i) + 1;
        switch (mCleanTraffic[i][0]) {
        case CmdPgmFlashPage:
            pagePrograms.push_back(position);
            break;
        case CmdWriteImageHeader:
            headers.push_back(position);
            break;
        case CmdEnableFUMode:
            fuEntries.push_back(position);
            break;
        case CmdEraseFlashSector:
            // Positions start at 1, so 0 can stand for "none yet" and only the first erase is
            // kept.
            firstErase = firstErase ? firstErase : position;
            break;
        default:
            break;
        }
    }
    // Rounds up to whole pages: nine full pages and a single byte more give (2305 + 255) / 256 =
    // 10.
    const int cpuPages = (mSmall.cpu.size() + 255) / 256;
    // Beyond the CPU's pages there must be at least two for the FPGA, one header for each image,
    // and one FU entry each for the scan and the update. Anything else would make the indexes
    // below point at the wrong step or past the end.
    if (pagePrograms.size() < size_t(cpuPages) + 2 || headers.size() != 2 || fuEntries.size() != 2)
        return 0;
    switch (point) {
    case Point::FuEntry:
        return fuEntries[1]; // the first one belongs to the scan
    case Point::Erase:
        return firstErase;
    case Point::CpuHeader:
        return headers[0];
    case Point::FirstPage:
        return pagePrograms[0];
    // With ten CPU pages this is index 5, the sixth page.
    case Point::MiddlePage:
        return pagePrograms[size_t(cpuPages / 2)];
    case Point::LastCpuPage:
        return pagePrograms[size_t(cpuPages - 1)];
    case Point::FpgaHeader:
        return headers[1];
    case Point::LastFpgaPage:
        return pagePrograms.back();
    case Point::Verify:
        // The step that proves the device finished: the ready wait that precedes the request.
        return pagePrograms.back() + 1;
    }
    return 0;
}

// Converts a report number into a page program number, because failPageProgram counts page
// programs alone. If these were reports 5, 6 and 9, position 7 would give 3 and position 10 would
// give 0.
int TestFaultMatrix::pageProgramAtOrAfter(int position) const
{
    int programs = 0;
    for (size_t i = 0; i < mCleanTraffic.size(); ++i) {
        if (mCleanTraffic[i][0] != CmdPgmFlashPage)
            continue;
        ++programs;
        if (int(i) + 1 >= position)
            return programs;
    }
    return 0;
}

// The reverse of pageProgramAtOrAfter: with page programs at reports 5, 6 and 9, the third gives
// 9.
int TestFaultMatrix::positionOfPageProgram(int nth) const
{
    for (size_t i = 0; i < mCleanTraffic.size(); ++i) {
        // The countdown runs only for page programs, as the && skips it for other reports. Asking
        // for number 0 never reaches zero and returns 0.
        if (mCleanTraffic[i][0] == CmdPgmFlashPage && --nth == 0)
            return int(i) + 1;
    }
    return 0;
}

// A CPU version below 2 selects the legacy erase, so the first two rows cover both erase modes
// with the same images.
void TestFaultMatrix::cleanUpdate_data()
{
    QTest::addColumn<VirtualQpix::Version>("cpuVersion");
    QTest::addColumn<bool>("fullSize");

    QTest::newRow("small images, legacy erase") << VirtualQpix::Version {1, 2} << false;
    QTest::newRow("small images, block erase") << VirtualQpix::Version {2, 0} << false;
    QTest::newRow("built-in images, product read timeouts") << VirtualQpix::Version {1, 2} << true;
}

// The reference for the fault rows: a healthy device must end up with both images in its flash, no
// errors of its own, a matching verify and exactly the planned erases.
void TestFaultMatrix::cleanUpdate()
{
    QFETCH(VirtualQpix::Version, cpuVersion);
    QFETCH(bool, fullSize);
    VirtualQpix::Config config;
    config.cpuVersion = cpuVersion;
    // Must follow the same rule as the engine, or the erase plan computed below would not be the
    // one that was sent.
    const bool legacy = cpuVersion.major < 2;
    Images builtIn;
    if (fullSize) {
        hidDevice.setReadTimeoutMs(WinHID::ReadTimeoutMs);
        setExpiredReadLimit(MaxExpiredReads);
        // Seconds of page pauses prove nothing here; they have tests of their own.
        FlashProgrammer::setPagePausesForTests(false);
        // The pairs hold pointers so that the loop fills builtIn itself.
        for (const auto &image : {qMakePair(&builtIn.cpu, QStringLiteral(":/resources/Q-PIX_1_02.img")),
                 qMakePair(&builtIn.fpga, QStringLiteral(":/resources/Q-PIX_1_09.bin"))}) {
            QFile file(image.second);
            QVERIFY(file.open(QIODevice::ReadOnly));
            *image.first = file.readAll();
        }
    }
    const Images &images = fullSize ? builtIn : mSmall;

    const SessionResult result = runSession(config, fullSize ? nullptr : &mSmall, fullSize);

    QVERIFY2(result.finished, qPrintable(result.text));
    QCOMPARE(result.exitCode, int(ExitOk));
    QVERIFY(result.text.contains(QLatin1String("Update Successful!")));
    const auto bytesOf
        = [](const QByteArray &bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); };
    // compareFlash gives an empty text when the flash matches. The CPU image begins right at its
    // area's address, the FPGA image one 256-byte page into its own.
    QCOMPARE(
        QString::fromStdString(VirtualQpix::compareFlash(CpuFlashAddress, bytesOf(images.cpu))), QString());
    QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(FpgaFlashAddress + 256, bytesOf(images.fpga))),
        QString());
    const VirtualQpix::State state = VirtualQpix::state();
    QVERIFY2(state.deviceErrors.empty(), qPrintable(describe(state)));
    QCOMPARE(state.overwriteCount, 0);
    QVERIFY(state.lastVerifyMatched);

    // Compared as an ordered list, CPU first and then FPGA, so a missing, repeated, extra or
    // misplaced erase fails.
    std::vector<uint32_t> sentErases;
    for (const VirtualQpix::EraseRecord &erase : state.erases)
        sentErases.push_back(erase.number);
    std::vector<uint32_t> plannedErases
        = FlashProgrammer::eraseBlocks(CpuFlashAddress, uint32_t(images.cpu.size()), legacy);
    const std::vector<uint32_t> fpgaErases
        = FlashProgrammer::eraseBlocks(FpgaFlashAddress, uint32_t(images.fpga.size()), legacy);
    plannedErases.insert(plannedErases.end(), fpgaErases.begin(), fpgaErases.end());
    QCOMPARE(sentErases, plannedErases);
    // Where the device erases exactly what it is asked, nothing else of the flash may change.
    if (legacy) {
        QCOMPARE(
            writtenOutsidePlan(plannedErase(uint32_t(images.cpu.size()), uint32_t(images.fpga.size()), true)),
            QString());
    }
}

// Six faults at nine steps, less the one impossible pair, make 53 rows; the two added at the end
// bring them to 55.
void TestFaultMatrix::faultFailsTheUpdate_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Point>("point");
    QTest::addColumn<int>("readTimeoutMs");

    const QList<QPair<Fault, const char *>> faults {
        {Fault::Unplug, "unplug"},
        {Fault::Silent, "silent device"},
        {Fault::BusyForever, "busy forever"},
        {Fault::FailedWrite, "failed write"},
        {Fault::PageRefused, "page program refused"},
        {Fault::SecondDevice, "second device"},
    };
    const QList<QPair<Point, const char *>> points {
        {Point::FuEntry, "FU entry"},
        {Point::Erase, "erase"},
        {Point::CpuHeader, "CPU header"},
        {Point::FirstPage, "first page"},
        {Point::MiddlePage, "middle page"},
        {Point::LastCpuPage, "last CPU page"},
        {Point::FpgaHeader, "FPGA header"},
        {Point::LastFpgaPage, "last FPGA page"},
        {Point::Verify, "verify"},
    };
    for (const auto &fault : faults) {
        for (const auto &point : points) {
            // No page program follows the final step, so nothing can refuse one there.
            if (fault.first == Fault::PageRefused && point.first == Point::Verify)
                continue;
            QTest::addRow("%s at %s", fault.second, point.second)
                << fault.first << point.first << TestReadTimeoutMs;
        }
    }
    // The guard is wrong from the start, so the step given here only satisfies the position check.
    QTest::newRow("wrong FU guard") << Fault::WrongFuGuard << Point::FuEntry << TestReadTimeoutMs;
    // Shows that the time bound also holds with the product's longer reads and its full number of
    // retries.
    QTest::newRow("silent device at middle page, product timeouts")
        << Fault::Silent << Point::MiddlePage << int(WinHID::ReadTimeoutMs);
}

void TestFaultMatrix::faultFailsTheUpdate()
{
    QFETCH(Fault, fault);
    QFETCH(Point, point);
    QFETCH(int, readTimeoutMs);
    const int position = positionOf(point);
    QVERIFY(position > 1);
    hidDevice.setReadTimeoutMs(readTimeoutMs);
    setExpiredReadLimit(readTimeoutMs == TestReadTimeoutMs ? TestExpiredReadLimit : MaxExpiredReads);
    int effect = position; // the report the fault first acts on

    VirtualQpix::Config config;
    switch (fault) {
    case Fault::Unplug:
        config.faultAtReport = VirtualQpix::FaultAtReport {VirtualQpix::FaultAtReport::Unplug, position};
        break;
    case Fault::Silent:
        config.faultAtReport = VirtualQpix::FaultAtReport {VirtualQpix::FaultAtReport::Stall, position};
        break;
    case Fault::BusyForever:
        config.faultAtReport = VirtualQpix::FaultAtReport {VirtualQpix::FaultAtReport::Busy, position};
        break;
    case Fault::FailedWrite:
        config.failWrite = position; // every earlier write delivered a report
        break;
    case Fault::PageRefused:
        config.failPageProgram = pageProgramAtOrAfter(position);
        QVERIFY(*config.failPageProgram > 0);
        effect = positionOfPageProgram(*config.failPageProgram);
        break;
    case Fault::SecondDevice:
        config.faultAtReport
            = VirtualQpix::FaultAtReport {VirtualQpix::FaultAtReport::SecondDevice, position};
        break;
    case Fault::WrongFuGuard:
        config.fuGuardString = "NOT-THE-GUARD-16";
        break;
    case Fault::None:
        break;
    }

    const SessionResult result = runSession(config, &mSmall);

    QVERIFY2(result.finished, qPrintable(result.text));
    QVERIFY2(result.exitCode == ExitFailed, qPrintable(result.text));
    QVERIFY(!result.text.contains(QLatin1String("Successful")));
    const QString step = result.document.value(QLatin1String("nextStep")).toString();
    QVERIFY2(expectedSteps(fault, point).contains(step), qPrintable(step + QLatin1Char(' ') + result.text));
    QCOMPARE(result.document.value(QLatin1String("powerCycleNeeded")), QJsonValue(false));
    const std::optional<Clock::time_point> faultTime = VirtualQpix::faultTime();
    QCOMPARE(faultTime.has_value(), fault != Fault::WrongFuGuard);
    const Clock::time_point from = faultTime.value_or(result.started);
    QVERIFY2(result.ended - from < FaultBound,
        qPrintable(
            QStringLiteral("ended %1 ms after the fault")
                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(result.ended - from).count())));

    const std::vector<VirtualQpix::Report> sent = sentReports();
    // A device that stopped answering or refused a report gets no further erase or page program.
    const bool stopsAtOnce = fault != Fault::BusyForever && fault != Fault::SecondDevice;
    if (stopsAtOnce) {
        for (size_t i = size_t(effect); i < sent.size(); ++i) {
            QVERIFY2(sent[i][0] != CmdEraseFlashSector && sent[i][0] != CmdPgmFlashPage,
                qPrintable(
                    QStringLiteral("report %1 is 0x%2").arg(i + 1).arg(sent[i][0], 2, 16, QLatin1Char('0'))));
        }
    }
    if (fault == Fault::WrongFuGuard) {
        for (const VirtualQpix::Report &report : sent)
            QVERIFY(report[0] != CmdEraseFlashSector && report[0] != CmdPgmFlashPage);
    }
    QCOMPARE(
        writtenOutsidePlan(plannedErase(uint32_t(mSmall.cpu.size()), uint32_t(mSmall.fpga.size()), true)),
        QString());
}

void TestFaultMatrix::fileChangedWhileStaged_data()
{
    QTest::addColumn<bool>("fpga");
    QTest::addColumn<FileChange>("change");

    const QList<QPair<FileChange, const char *>> changes {
        {FileChange::CutShort, "cut short once opened"},
        {FileChange::CutWhileRead, "cut short while read"},
        {FileChange::Grown, "grown while read"},
        {FileChange::RewrittenWhileRead, "rewritten while read"},
        {FileChange::Replaced, "replaced under its name"},
    };
    for (const bool fpga : {false, true}) {
        for (const auto &change : changes)
            QTest::addRow("%s file %s", fpga ? "FPGA" : "CPU", change.second) << fpga << change.first;
    }
}

// The file passed every check before the update, then changed while its phase staged it: the phase is
// refused before its erase, and nothing claims success.
void TestFaultMatrix::fileChangedWhileStaged()
{
    QFETCH(bool, fpga);
    QFETCH(FileChange, change);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Images images = mSmall;
    images.cpuPath = dir.filePath(QStringLiteral("changing.img"));
    images.fpgaPath = dir.filePath(QStringLiteral("changing.bin"));
    QVERIFY(QFile::copy(mSmall.cpuPath, images.cpuPath));
    QVERIFY(QFile::copy(mSmall.fpgaPath, images.fpgaPath));
    const QString target = fpga ? images.fpgaPath : images.cpuPath;
    const QByteArray original = fpga ? images.fpga : images.cpu;

    int stagings = 0;
    setStagingHookForTests([&](StagingPoint point) {
        if (point == StagingPoint::Opened)
            ++stagings;
        const bool now
            = point == (change == FileChange::CutShort ? StagingPoint::Opened : StagingPoint::PartlyRead);
        if (stagings != (fpga ? 2 : 1) || !now)
            return;
        QByteArray content = original;
        switch (change) {
        case FileChange::CutShort:
        case FileChange::CutWhileRead:
            QVERIFY(QFile::resize(target, original.size() / 2));
            return;
        case FileChange::Grown:
            content.append(QByteArray(256, '\0'));
            break;
        case FileChange::RewrittenWhileRead:
            std::reverse(content.begin(), content.end());
            break;
        case FileChange::Replaced: {
            QFile replacement(target + QStringLiteral(".new"));
            QVERIFY(replacement.open(QIODevice::WriteOnly));
            QCOMPARE(replacement.write(content), qint64(content.size()));
            replacement.close();
            QVERIFY(::rename(QFile::encodeName(replacement.fileName()).constData(),
                        QFile::encodeName(target).constData())
                == 0);
            return;
        }
        }
        // In place, as an editor or a copy over the file writes it.
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(content), qint64(content.size()));
    });
    const SessionResult result = runSession(VirtualQpix::Config(), &images);
    setStagingHookForTests({});

    QVERIFY2(result.finished, qPrintable(result.text));
    QCOMPARE(stagings, fpga ? 2 : 1);
    QVERIFY2(result.exitCode == ExitUsage, qPrintable(result.text));
    QVERIFY(!result.text.contains(QLatin1String("Successful")));
    QVERIFY2(
        result.text.contains(QLatin1String("Invalid Firmware Image: ") + target), qPrintable(result.text));
    QVERIFY2(result.text.contains(fpga ? QLatin1String("The CPU firmware is written")
                                       : QLatin1String("Nothing on the Q-PIX was changed")),
        qPrintable(result.text));
    QCOMPARE(result.document.value(QLatin1String("nextStep")).toString(),
        fpga ? QStringLiteral("update") : QStringLiteral("retry"));
    // Not one erase of the refused image's area, and the other area only as its own phase planned.
    for (const VirtualQpix::EraseRecord &erase : VirtualQpix::state().erases)
        QVERIFY2(fpga && erase.address < FpgaFlashAddress, qPrintable(QString::number(erase.address, 16)));
    const uint32_t cpuErased = fpga ? uint32_t(images.cpu.size()) : 0;
    std::vector<Extent> plan;
    if (cpuErased > 0) {
        for (uint32_t block : FlashProgrammer::eraseBlocks(CpuFlashAddress, cpuErased, true)) {
            const uint32_t unit = FlashProgrammer::eraseUnit(CpuFlashAddress, true);
            plan.push_back({block * unit, (block + 1) * unit});
        }
    }
    QCOMPARE(writtenOutsidePlan(plan), QString());
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
