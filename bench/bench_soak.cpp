// Many full updates through the real engine (scan, presence monitor, both phases) against the virtual Q-PIX,
// most with one random fault at a random report. Each update runs in a process of its own so that a crash is
// counted instead of ending the soak. No update may claim success over wrong flash, outlast its fault or die.

#include "clisession.h"
#include "commandreport.h"
#include "errorcodes.h"
#include "imageheader.h"
#include "testimages.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DefaultUpdates = 200;
constexpr quint64 DefaultSeed = 20261216;
constexpr int FaultedPercent = 85;
constexpr auto FaultBound = std::chrono::seconds(10);
constexpr int SessionTimeoutMs = 120000;
// The child's own limit fires first; this one catches a child stuck after it reported.
constexpr int ChildTimeoutMs = SessionTimeoutMs + 30000;
constexpr int ScanPauseMs = 10;
constexpr int MonitorPauseMs = 100;
constexpr uint8_t Pattern = 0x5A;
constexpr int ProgressEvery = 25;
const QString ResultTag = QStringLiteral("soak-result");

// None must stay first, because draw() picks among the values after it. The order must also match
// FaultNames.
enum class Fault { None, Unplug, Stall, BusyForever, FailedWrite, PageRefused, WrongFuGuard, SecondDevice };

struct FaultName
{
    Fault fault;
    const char *name;
};

// nameOf() uses the enum value as an index into this table, so an entry out of order would give a
// fault the wrong name. The names also travel on the child's command line, where faultNamed()
// turns them back.
constexpr FaultName FaultNames[] = {
    {Fault::None, "none"},
    {Fault::Unplug, "unplug"},
    {Fault::Stall, "stall"},
    {Fault::BusyForever, "busy-forever"},
    {Fault::FailedWrite, "failed-write"},
    {Fault::PageRefused, "page-refused"},
    {Fault::WrongFuGuard, "wrong-fu-guard"},
    {Fault::SecondDevice, "second-device"},
};
constexpr int FaultCount = int(sizeof FaultNames / sizeof FaultNames[0]);

QString nameOf(Fault fault)
{
    return QString::fromLatin1(FaultNames[int(fault)].name);
}

// An unknown name gives no value, which main() rejects as an invalid argument.
std::optional<Fault> faultNamed(const QString &name)
{
    for (const FaultName &entry : FaultNames) {
        if (name == QLatin1String(entry.name))
            return entry.fault;
    }
    return std::nullopt;
}

struct Images
{
    QString cpuPath;
    QString fpgaPath;
    QByteArray cpu;
    QByteArray fpga;
};

// The fault matrix's small images: a partial last page in both phases.
bool writeImages(const QTemporaryDir &dir, Images &images)
{
    images.cpu = TestImages::bootImage(580);
    images.fpga = TestImages::bitstream(3200, 7);
    images.cpuPath = dir.filePath(QStringLiteral("small.img"));
    images.fpgaPath = dir.filePath(QStringLiteral("small.bin"));
    for (const auto &file :
        {qMakePair(images.cpuPath, images.cpu), qMakePair(images.fpgaPath, images.fpga)}) {
        QFile out(file.first);
        // A short write counts as a failure too, since a truncated image would make the later
        // flash comparison meaningless.
        if (!out.open(QIODevice::WriteOnly) || out.write(file.second) != file.second.size())
            return false;
    }
    return true;
}

// The position means something different per fault: an output report for those set through
// faultAtReport, a write for FailedWrite, a page program for PageRefused. None and WrongFuGuard
// ignore it.
VirtualQpix::Config configFor(Fault fault, int position)
{
    using Kind = VirtualQpix::FaultAtReport;
    VirtualQpix::Config config;
    switch (fault) {
    case Fault::None:
        break;
    case Fault::Unplug:
        config.faultAtReport = Kind {Kind::Unplug, position};
        break;
    case Fault::Stall:
        config.faultAtReport = Kind {Kind::Stall, position};
        break;
    case Fault::BusyForever:
        config.faultAtReport = Kind {Kind::Busy, position};
        break;
    case Fault::FailedWrite:
        config.failWrite = position;
        break;
    case Fault::PageRefused:
        config.failPageProgram = position;
        break;
    case Fault::WrongFuGuard:
        config.fuGuardString = "NOT-THE-GUARD-16";
        break;
    case Fault::SecondDevice:
        config.faultAtReport = Kind {Kind::SecondDevice, position};
        break;
    }
    return config;
}

// Heap-held so that a session which never ends can be abandoned rather than joined.
struct SessionRun
{
    // Member order matters: destruction runs backwards, so the session goes before the streams it
    // was given, and the streams before the texts they write into.
    QString outText;
    QString errText;
    QTextStream out {&outText};
    QTextStream err {&errText};
    std::unique_ptr<CliSession> session;
    bool finished = false;
    int exitCode = -1;
    Clock::time_point started;
    Clock::time_point ended;

    QString text()
    {
        // The streams buffer, so without flushing, the last lines of the session would be absent
        // from the texts.
        out.flush();
        err.flush();
        return outText + errText;
    }
};

// Runs one whole update against a freshly reset virtual device and returns when the session
// finishes, refuses to start or exceeds its limit. In the last case finished stays false and
// exitCode stays -1, which the callers must check before they let the run be destroyed.
void runSession(SessionRun &run, const VirtualQpix::Config &config, const Images &images)
{
    VirtualQpix::reset(config);
    // A pattern rather than erased flash, so that a skipped erase or page cannot pass for a written one.
    VirtualQpix::writeFlash(0, std::vector<uint8_t>(VirtualQpix::FlashSize, Pattern));
    CliSession::Options options;
    options.command = CliSession::Command::Update;
    options.scanPauseMs = ScanPauseMs;
    options.monitorPauseMs = MonitorPauseMs;
    options.cpuImage = images.cpuPath;
    options.fpgaImage = images.fpgaPath;
    run.session = std::make_unique<CliSession>(options, run.out, run.err);

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The loop is the context object, so this connection ends with it and the lambda cannot later
    // touch locals that are gone.
    QObject::connect(run.session.get(), &CliSession::finished, &loop, [&](int exitCode) {
        // Only the first report counts; a repeated signal would otherwise move the end time or
        // replace the exit code.
        if (run.finished)
            return;
        run.ended = Clock::now();
        run.exitCode = exitCode;
        run.finished = true;
        loop.quit();
    });
    run.started = Clock::now();
    // A refused start is a finished run with a usage error, not a hang, so it gets its own end
    // time.
    if (!run.session->start()) {
        run.ended = Clock::now();
        run.exitCode = ExitUsage;
        run.finished = true;
        return;
    }
    limit.start(SessionTimeoutMs);
    // start() may already have delivered the finished signal. Its quit() has no effect on a loop
    // that is not running yet, so entering the loop then would wait for the full limit.
    if (!run.finished)
        loop.exec();
}

// An empty comparison result means no differing bytes. The FPGA bitstream is expected one page
// after the start of its flash area, the CPU image right at the start of its own.
bool flashHoldsImages(const Images &images)
{
    const auto bytesOf = [](const QByteArray &b) { return std::vector<uint8_t>(b.begin(), b.end()); };
    return VirtualQpix::compareFlash(CpuFlashAddress, bytesOf(images.cpu)).empty()
        && VirtualQpix::compareFlash(FpgaFlashAddress + VirtualQpix::PageSize, bytesOf(images.fpga)).empty();
}

qint64 msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// One update, in this process; prints one result line for the parent, then the session's own text.
int runOne(Fault fault, int position)
{
    QTextStream out(stdout);
    QTemporaryDir dir;
    Images images;
    if (!dir.isValid() || !writeImages(dir, images)) {
        out << "cannot write the images" << Qt::endl;
        return 1;
    }
    SessionRun run;
    runSession(run, configFor(fault, position), images);
    const std::optional<Clock::time_point> faultTime = VirtualQpix::faultTime();
    // When no fault struck, the time is measured from the session's start, so the figure then
    // covers the whole update.
    const Clock::time_point from = faultTime.value_or(run.started);
    // Success is not taken on the session's word: it must have ended, returned ExitOk and left
    // both images in flash. An exit of 0 with verified=0 is what the parent counts as a false
    // success.
    const bool verified = run.finished && run.exitCode == ExitOk && flashHoldsImages(images);
    // runChild() parses this line: the tag first, then key=value fields split at single blanks,
    // with integer values. Flags are therefore printed as 0 or 1, and a renamed key must be
    // changed there too.
    out << ResultTag << " finished=" << int(run.finished) << " exit=" << run.exitCode
        << " verified=" << int(verified) << " struck=" << int(faultTime.has_value())
        << " after-fault-ms=" << msBetween(from, run.finished ? run.ended : Clock::now()) << "\n"
        << run.text() << Qt::endl;
    if (!run.finished) {
        // Joining a stuck session's threads could block for ever; the result is already out.
        dir.remove();
        // _exit() skips destructors and stdio flushing, which is why the folder is removed and the
        // buffers are flushed by hand. The exit code is 0 because the unfinished session is
        // reported through the result line.
        std::fflush(nullptr);
        _exit(0);
    }
    return 0;
}

struct Calibration
{
    int scanEnd = 0; // output reports sent before the update's own FU entry
    int reports = 0; // output reports of the whole clean update
    int pagePrograms = 0;
};

// Measures a faultless update in this process to learn where faults can be placed. Without a
// verified clean run the positions would mean nothing, so any failure here ends the soak before it
// starts.
std::optional<Calibration> calibrate(QTextStream &out)
{
    QTemporaryDir dir;
    Images images;
    if (!dir.isValid() || !writeImages(dir, images))
        return std::nullopt;
    SessionRun run;
    runSession(run, VirtualQpix::Config(), images);
    if (!run.finished) {
        out << "the clean update did not finish\n" << run.text() << Qt::endl;
        std::fflush(nullptr);
        // Returning would destroy the unfinished session and could block, so the process ends
        // here.
        _exit(1);
    }
    if (run.exitCode != ExitOk || !flashHoldsImages(images)) {
        out << "the clean update failed (exit " << run.exitCode << ")\n" << run.text() << Qt::endl;
        return std::nullopt;
    }
    Calibration calibration;
    std::vector<int> fuEntries;
    for (const VirtualQpix::TrafficEntry &entry : VirtualQpix::traffic()) {
        if (entry.direction != VirtualQpix::TrafficEntry::Out)
            continue;
        // Reports are counted from 1 and the count is raised before the command is looked at, so
        // the recorded FU entries are 1-based positions as well.
        ++calibration.reports;
        if (entry.bytes[0] == CmdEnableFUMode)
            fuEntries.push_back(calibration.reports);
        else if (entry.bytes[0] == CmdPgmFlashPage)
            ++calibration.pagePrograms;
    }
    // The first FU entry belongs to the scan.
    if (fuEntries.size() != 2 || calibration.pagePrograms == 0) {
        out << "unexpected clean traffic: " << fuEntries.size() << " FU entries, " << calibration.pagePrograms
            << " page programs" << Qt::endl;
        return std::nullopt;
    }
    // With FU entries at reports 4 and 9, the scan ends at report 8 and the first position open to
    // a fault is 9.
    calibration.scanEnd = fuEntries[1] - 1;
    return calibration;
}

struct Plan
{
    Fault fault = Fault::None;
    int position = 0; // the report, write or page program the fault is set on
};

// The values index Tally::counts and OutcomeNames, and the columns of the final table follow the
// same order. OutcomeCount must stay last.
enum Outcome { Verified, Failure, Hang, Crash, FalseSuccess, OutcomeCount };

constexpr const char *OutcomeNames[OutcomeCount]
    = {"verified successes", "failures", "hangs", "crashes", "false successes"};

struct Tally
{
    int counts[OutcomeCount] = {};
    int runs = 0;
    // Longest after-fault time seen. A child that printed no result adds 0, so a hang can be
    // counted without showing up here.
    qint64 slowestMs = 0;
};

// mt19937_64 is fully specified, unlike the standard distributions, so a seed replays on any library.
int pick(std::mt19937_64 &rng, int n)
{
    // Gives 0 to n - 1; n must be above zero.
    return int(rng() % uint64_t(n));
}

// Uses one random number for a clean update, two for WrongFuGuard and three for the other faults.
// Adding, removing or reordering a pick changes the later plans of a given seed.
Plan draw(std::mt19937_64 &rng, const Calibration &calibration)
{
    Plan plan;
    // Of the values 0 to 99, 0 to 84 lead to a fault and 85 to 99 leave the plan clean.
    if (pick(rng, 100) >= FaultedPercent)
        return plan;
    // With eight kinds, pick() gives 0 to 6 and the added 1 turns that into 1 to 7, which skips
    // None.
    plan.fault = Fault(1 + pick(rng, FaultCount - 1));
    switch (plan.fault) {
    case Fault::PageRefused:
        plan.position = 1 + pick(rng, calibration.pagePrograms);
        break;
    case Fault::WrongFuGuard:
    case Fault::None:
        break;
    default:
        // Faults fall after the scan and up to the last report of the clean run: with scanEnd 8
        // and 108 reports, pick() gives 0 to 99 and the position lies between 9 and 108.
        plan.position = calibration.scanEnd + 1 + pick(rng, calibration.reports - calibration.scanEnd);
        break;
    }
    return plan;
}

// Also printed as the replay command, so it has to carry everything that shapes a run, including
// the read timeout.
QStringList childArguments(const Plan &plan, int readTimeoutMs)
{
    return {QStringLiteral("--one"), QStringLiteral("--fault"), nameOf(plan.fault),
        QStringLiteral("--position"), QString::number(plan.position), QStringLiteral("--read-timeout-ms"),
        QString::number(readTimeoutMs)};
}

struct ChildResult
{
    // Crash is the starting value so that a child that could not even be started counts as bad.
    Outcome outcome = Crash;
    qint64 afterFaultMs = 0;
    QString detail;
    QString output;
};

// Starts this same program for one update and sorts the end into one outcome. The process's own
// fate is judged before the fields it printed, because a child may report a good result and still
// crash or get stuck on its way out.
ChildResult runChild(const Plan &plan, int readTimeoutMs)
{
    ChildResult result;
    QProcess child;
    // Merging the channels puts error output into the text shown for a bad run.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), childArguments(plan, readTimeoutMs));
    if (!child.waitForStarted()) {
        result.detail = QStringLiteral("could not start: ") + child.errorString();
        return result;
    }
    const bool exited = child.waitForFinished(ChildTimeoutMs);
    if (!exited) {
        child.kill();
        // Waits for the killed child to be gone, so that its remaining output can be read and no
        // process is left behind.
        child.waitForFinished();
    }
    result.output = QString::fromLocal8Bit(child.readAll());

    QMap<QString, qint64> fields;
    bool reported = false;
    for (const QString &line : result.output.split(QLatin1Char('\n'))) {
        // The session's own text is in the same output; only tagged lines hold fields.
        if (!line.startsWith(ResultTag + QLatin1Char(' ')))
            continue;
        reported = true;
        for (const QString &field : line.mid(ResultTag.size() + 1).split(QLatin1Char(' '))) {
            // "exit=-1" is stored as the key "exit" with the number -1.
            const int equals = field.indexOf(QLatin1Char('='));
            fields.insert(field.left(equals), field.mid(equals + 1).toLongLong());
        }
    }
    result.afterFaultMs = fields.value(QStringLiteral("after-fault-ms"));
    // Without a result line the code is -1 rather than the 0 a missing field would give.
    const int exitCode = int(fields.value(QStringLiteral("exit"), -1));

    if (!exited) {
        result.outcome = Hang;
        result.detail = reported
            ? QStringLiteral("reported, then did not exit within %1 s").arg(ChildTimeoutMs / 1000)
            : QStringLiteral("no result within %1 s").arg(ChildTimeoutMs / 1000);
    } else if (child.exitStatus() == QProcess::CrashExit) {
        result.outcome = Crash;
        result.detail = QStringLiteral("killed by signal %1").arg(child.exitCode());
    } else if (child.exitCode() != 0 || !reported) {
        // A child that could not write its images also lands here: it returns 1 and prints no
        // result line.
        result.outcome = Crash;
        result.detail = reported ? QStringLiteral("exited %1").arg(child.exitCode())
                                 : QStringLiteral("exited %1 without a result").arg(child.exitCode());
    } else if (exitCode == ExitOk && !fields.value(QStringLiteral("verified"))) {
        result.outcome = FalseSuccess;
        result.detail = QStringLiteral("exit 0 but the flash does not hold both images");
    } else if (!fields.value(QStringLiteral("finished"))) {
        // Reached when the child gave up on its session: it exits with 0 but reports finished=0.
        result.outcome = Hang;
        result.detail = QStringLiteral("session unfinished after %1 s").arg(SessionTimeoutMs / 1000);
    } else if (result.afterFaultMs >= std::chrono::milliseconds(FaultBound).count()) {
        // The limit is 10000 ms, and reaching it exactly already counts as a hang. Slow runs fail
        // here whether they ended in success or in an error.
        result.outcome = Hang;
        result.detail
            = QStringLiteral("exit %1, %2 ms after the fault").arg(exitCode).arg(result.afterFaultMs);
    } else if (exitCode != ExitOk) {
        // An update that reports an error in time is an acceptable end; it does not fail the soak.
        result.outcome = Failure;
        result.detail = QStringLiteral("exit %1").arg(exitCode);
        // The guard fault leaves no time; every other one does once it acts.
        if (plan.fault == Fault::None
            || (plan.fault != Fault::WrongFuGuard && !fields.value(QStringLiteral("struck"), 1)))
            result.detail += QStringLiteral(" with no fault in effect");
    } else {
        result.outcome = Verified;
    }
    return result;
}

QString describe(const Plan &plan)
{
    switch (plan.fault) {
    case Fault::None:
    case Fault::WrongFuGuard:
        return nameOf(plan.fault);
    case Fault::PageRefused:
        return QStringLiteral("page-refused at page program %1").arg(plan.position);
    case Fault::FailedWrite:
        return QStringLiteral("failed-write at write %1").arg(plan.position);
    default:
        return QStringLiteral("%1 at report %2").arg(nameOf(plan.fault)).arg(plan.position);
    }
}

// Calibrates, then runs the updates one after another, each plan drawn from the one generator. The
// same seed therefore gives the same plans as long as calibration yields the same counts.
int runSoak(int updates, quint64 seed, int readTimeoutMs)
{
    QTextStream out(stdout);
    const auto wallStart = Clock::now();
    const std::optional<Calibration> calibration = calibrate(out);
    if (!calibration)
        return 1;
    out << "seed " << seed << ", " << updates << " updates, read timeout " << readTimeoutMs
        << " ms; clean update: " << calibration->reports << " output reports, scan ends at report "
        << calibration->scanEnd << ", " << calibration->pagePrograms << " page programs" << Qt::endl;

    std::mt19937_64 rng(seed);
    Tally tallies[FaultCount];
    Tally total;
    for (int i = 1; i <= updates; ++i) {
        const Plan plan = draw(rng, *calibration);
        const ChildResult result = runChild(plan, readTimeoutMs);
        // Each result is added twice, to the row of its fault and to the total.
        for (Tally *tally : {&tallies[int(plan.fault)], &total}) {
            ++tally->runs;
            ++tally->counts[result.outcome];
            tally->slowestMs = std::max(tally->slowestMs, result.afterFaultMs);
        }
        const bool bad = result.outcome == Hang || result.outcome == Crash || result.outcome == FalseSuccess;
        // This looks for the words runChild() appends to the detail, so both texts must change
        // together. Such a failure is printed for attention but does not affect the exit code.
        if (bad || result.detail.contains(QLatin1String("no fault in effect"))) {
            out << "update " << i << ": " << describe(plan) << ": " << OutcomeNames[result.outcome] << ", "
                << result.detail << "\n  replay: " << QCoreApplication::applicationFilePath() << ' '
                << childArguments(plan, readTimeoutMs).join(QLatin1Char(' ')) << "\n  "
                << QString(result.output).trimmed().replace(QLatin1Char('\n'), QLatin1String("\n  "))
                << Qt::endl;
        }
        // With 200 updates this prints at 25, 50 and so on up to 175; the last one is left to the
        // table.
        if (i % ProgressEvery == 0 && i < updates)
            out << "  " << i << "/" << updates << Qt::endl;
    }

    out << "\n| fault | updates | verified | failures | hangs | crashes | false successes | slowest end "
           "after "
           "fault |\n|---|---|---|---|---|---|---|---|\n";
    const auto row = [&](const QString &name, const Tally &tally) {
        out << "| " << name << " | " << tally.runs;
        // Columns are written in enum order, which the heading above must match.
        for (int outcome = 0; outcome < OutcomeCount; ++outcome)
            out << " | " << tally.counts[outcome];
        out << " | " << tally.slowestMs << " ms |\n";
    };
    for (int fault = 0; fault < FaultCount; ++fault)
        row(nameOf(Fault(fault)), tallies[fault]);
    row(QStringLiteral("all"), total);

    const double wallS = std::chrono::duration<double>(Clock::now() - wallStart).count();
    out << "\nseed " << seed << ", N " << updates << ", wall time " << QString::number(wallS, 'f', 1)
        << " s\n";
    for (int outcome = 0; outcome < OutcomeCount; ++outcome)
        out << OutcomeNames[outcome] << ": " << total.counts[outcome] << "\n";
    out.flush();
    // Plain failures are left out, since a faulted update is allowed to fail.
    return total.counts[Hang] + total.counts[Crash] + total.counts[FalseSuccess] > 0 ? 1 : 0;
}

} // namespace

// The same program serves as parent and child: --one runs a single update and prints its result,
// otherwise the soak runs and starts such children. Bad arguments return 2, apart from the 1 of a
// failed soak.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Signals queued between threads can only carry argument types Qt knows by name.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<ErrorCodes>("ErrorCodes");

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Soak: full updates against the virtual Q-PIX, most with "
                                                    "one random fault, each in its own process."));
    parser.addHelpOption();
    const QCommandLineOption updatesOption(QStringLiteral("updates"), QStringLiteral("Number of updates."),
        QStringLiteral("N"), QString::number(DefaultUpdates));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Seed of the random faults."),
        QStringLiteral("S"), QString::number(DefaultSeed));
    const QCommandLineOption readTimeoutOption(QStringLiteral("read-timeout-ms"),
        QStringLiteral("Bounded wait of each device read."), QStringLiteral("ms"),
        QString::number(WinHID::ReadTimeoutMs));
    QCommandLineOption oneOption(
        QStringLiteral("one"), QStringLiteral("Run a single update in this process."));
    QCommandLineOption faultOption(QStringLiteral("fault"), QStringLiteral("Fault of the single update."),
        QStringLiteral("kind"), QStringLiteral("none"));
    QCommandLineOption positionOption(QStringLiteral("position"),
        QStringLiteral("Report, write or page program the fault is set on."), QStringLiteral("n"),
        QStringLiteral("0"));
    // These options are meant for the child processes and for replaying a printed command.
    for (QCommandLineOption *hidden : {&oneOption, &faultOption, &positionOption})
        hidden->setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({updatesOption, seedOption, readTimeoutOption, oneOption, faultOption, positionOption});
    parser.process(app);

    bool updatesOk = false;
    bool seedOk = false;
    bool timeoutOk = false;
    const int updates = parser.value(updatesOption).toInt(&updatesOk);
    const quint64 seed = parser.value(seedOption).toULongLong(&seedOk);
    const int readTimeoutMs = parser.value(readTimeoutOption).toInt(&timeoutOk);
    const std::optional<Fault> fault = faultNamed(parser.value(faultOption));
    // A soak needs at least one update and a positive timeout. The fault name is checked in both
    // modes, and its default "none" is valid.
    if (!updatesOk || updates < 1 || !seedOk || !timeoutOk || readTimeoutMs < 1 || !fault) {
        std::fprintf(stderr, "invalid arguments; see --help\n");
        return 2;
    }
    // Set before either branch, so calibration in the parent and the updates in the children use
    // the same timeout.
    hidDevice.setReadTimeoutMs(readTimeoutMs);
    if (parser.isSet(oneOption))
        return runOne(*fault, parser.value(positionOption).toInt());
    return runSoak(updates, seed, readTimeoutMs);
}
