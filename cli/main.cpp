/*
 * Turns the command line into one run and its exit status. readArguments parses it and puts it
 * through the ordered checks of misuses; only a line that passes becomes the options of a session,
 * a station or an update of all units. history and list finish without the event loop, while the
 * other commands start an object whose finished signal carries the exit status out of app.exec().
 * sessionOptions fills what stationOptions then builds on, so both need arguments that
 * readArguments has accepted.
 */
#include "cliexitcode.h"
#include "clihistory.h"
#include "clilist.h"
#include "clisession.h"
#include "clitrace.h"
#include "errorcodes.h"
#include "qpixversion.h"
#include "repairconsent.h"
#include "signalwatcher.h"
#include "stationline.h"
#include "stationrun.h"
#include "unitfinder.h"
#include "updaterecord.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTextStream>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

namespace {

// The statuses repeat by hand what the code returns, so a change there has to be made here too.
// The last three are 128 plus the signal's number: SIGINT 2, SIGTERM 15 and SIGHUP 1.
const char *const Description = "Shows, updates and programs the one ODREX Q-PIX on this computer.\n"
                                "\n"
                                "Commands:\n"
                                "  info             model, firmware versions and serial number\n"
                                "  list             every attached device of ODREX's vendor id and every\n"
                                "                   CPU boot loader, and what identification makes of them\n"
                                "  update           bring the CPU and FPGA firmware up to date\n"
                                "  serial K1234567  program the serial number\n"
                                "  repair           load the built-in CPU firmware into a Q-PIX that waits\n"
                                "                   for it (an interrupted update), then update both\n"
                                "                   firmwares\n"
                                "  history          the updates recorded for this account, oldest first\n"
                                "  station          a production line until stopped: every Q-PIX and\n"
                                "                   blank board plugged in is updated (a blank board's\n"
                                "                   CPU firmware loaded first) and, with --serials, given\n"
                                "                   the next serial number of the range\n"
                                "\n"
                                "Exit status:\n"
                                "  0    done (also when no update was needed)\n"
                                "  1    the update, the repair or the serial number failed\n"
                                "  2    bad arguments, a refused image file, built-in images older than\n"
                                "       the installed firmware without --allow-older, or a repair\n"
                                "       without a terminal to ask on and without --yes\n"
                                "  3    no Q-PIX found (repair: no device waiting for its CPU firmware)\n"
                                "  4    more than one Q-PIX connected (repair: more than one device;\n"
                                "       --device: more than one Q-PIX with that serial number)\n"
                                "  5    a model this program does not know\n"
                                "  6    the Q-PIX did not answer\n"
                                "  7    this account may not open the Q-PIX\n"
                                "  8    another program is using the Q-PIX (nothing was sent to it)\n"
                                "  9    update --all, station: not every unit was updated (the summary\n"
                                "       names them)\n"
                                "  10   station: the serial number ledger cannot be used (another station\n"
                                "       holds it, or it is damaged)\n"
                                "  130, 143, 129  interrupted by Ctrl-C, SIGTERM or SIGHUP";

// Signals reach the run as interruptions; its end ends the event loop with its exit status.
template<typename Run>
int runUntilFinished(QCoreApplication &app, Run &run)
{
    // Lives on this frame until app.exec() returns, so signals are passed on for as long as the
    // event loop runs.
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::signalled, &run, &Run::interrupt);
    // Queued, because exit() does nothing while no event loop is running: were finished emitted
    // from inside start(), a direct call would be lost and app.exec() would then wait for good.
    QObject::connect(&run, &Run::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    // False from start() becomes the usage status whatever the reason, and the event loop is not
    // entered.
    if (!run.start())
        return ExitUsage;
    return app.exec();
}

// One day, 86400 s. The bound also keeps the attempt count in sessionOptions within an int: with a
// pause of 1 ms it comes to 86,400,000.
constexpr int MaxWaitSeconds = 24 * 60 * 60;

// A new command needs its name here, or readArguments refuses it before main can act on it. The
// unknown-command message lists the names in this order.
const QStringList Commands {QStringLiteral("info"), QStringLiteral("list"), QStringLiteral("update"),
    QStringLiteral("serial"), QStringLiteral("repair"), QStringLiteral("history"), QStringLiteral("station")};

// The options are members so that addTo, the checks and the conversions ask the parser with the
// same objects, instead of each repeating an option's name as text.
struct CliOptions
{
    QCommandLineOption cpu {QStringLiteral("cpu"), QStringLiteral("With update: CPU image (.img) to flash."),
        QStringLiteral("file")};
    QCommandLineOption fpga {QStringLiteral("fpga"),
        QStringLiteral("With update: FPGA image (.bin) to flash."), QStringLiteral("file")};
    QCommandLineOption force {QStringLiteral("force"),
        QStringLiteral("With update: update even when the built-in versions are installed.")};
    QCommandLineOption allowOlder {QStringLiteral("allow-older"),
        QStringLiteral("With update: install the built-in images even where the Q-PIX runs newer firmware.")};
    QCommandLineOption json {QStringLiteral("json"),
        QStringLiteral("Print the result as one JSON document on standard output; messages go to standard "
                       "error.")};
    // The default is text that value() hands out when the option is absent, so readArguments can
    // convert it without asking whether it was set.
    QCommandLineOption pause {QStringLiteral("scan-pause-ms"),
        QStringLiteral("Pause between scan attempts (default 1000)."), QStringLiteral("ms"),
        QStringLiteral("1000")};
    // The default only has to pass the range check: sessionOptions turns the seconds into a number
    // of attempts just when the option was given.
    QCommandLineOption wait {QStringLiteral("wait"),
        QStringLiteral("How long to wait for a Q-PIX to appear (default 10; 0: look once)."),
        QStringLiteral("seconds"), QStringLiteral("10")};
    QCommandLineOption verbose {QStringLiteral("verbose"),
        QStringLiteral("Trace each report to and from the device, decoded, on standard error.")};
    QCommandLineOption device {QStringLiteral("device"),
        QStringLiteral(
            "With info, update or serial: the one unit to use, by device path or serial number, while "
            "others are plugged in. A serial number that two units report picks neither."),
        QStringLiteral("path|serial")};
    QCommandLineOption all {
        QStringLiteral("all"), QStringLiteral("With update: update every connected Q-PIX at once.")};
    QCommandLineOption yes {
        QStringLiteral("yes"), QStringLiteral("With repair: repair without asking first.")};
    QCommandLineOption serials {QStringLiteral("serials"),
        QStringLiteral("With station: give each unit without a valid serial number the next number of this "
                       "range, such as K1000000-K1099999."),
        QStringLiteral("range")};
    QCommandLineOption ledger {QStringLiteral("ledger"),
        QStringLiteral("With station --serials: the ledger of the numbers given (default: in the data "
                       "folder)."),
        QStringLiteral("file")};
    QCommandLineOption reserial {QStringLiteral("reserial"),
        QStringLiteral("With station --serials: a new number also for units that have a valid one.")};

    // Has to run before parse(), which knows only the options added by then. Help and version are
    // merely registered here; readArguments answers them itself, because parse(), unlike
    // process(), does not act on them.
    void addTo(QCommandLineParser &parser) const
    {
        parser.setApplicationDescription(QString::fromUtf8(Description));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addPositionalArgument(QStringLiteral("command"),
            QStringLiteral("info, list, update, serial K1234567, repair, history or station"));
        // A member left out of this list would be an unknown option to the parser, and giving it a
        // usage error.
        parser.addOptions({cpu, fpga, force, allowOlder, json, pause, wait, verbose, device, all, yes,
            serials, ledger, reserial});
    }
};

// What the command line says once it has passed every check.
struct Arguments
{
    // The first positional argument. It stays in positional as well, which is why the number given
    // to serial is at index 1 there.
    QString command;
    QStringList positional;
    // Zero or more once readArguments has accepted the line. Until the checks have run, -1 marks
    // text that was not a number; the same goes for waitSeconds.
    int scanPauseMs = 0;
    int waitSeconds = 0;
};

// One check of the command line: when it applies, the message says what is wrong.
struct Misuse
{
    // Both parts are functions, so that a message is put together only for the one check that is
    // reported.
    std::function<bool()> applies;
    std::function<QString()> message;
};

// Every check, in the order a user meets them; the first that applies is the one reported.
QVector<Misuse> misuses(const QCommandLineParser &parser, const CliOptions &o, const Arguments &a)
{
    // The checks outlive this call, so what they use is copied: [=] copies o, a and command into
    // each closure, not the references.
    const QString &command = a.command;
    const bool serial = command == QLatin1String("serial");
    // The parser cannot be copied and is captured by reference, so the returned checks may be run
    // only while it exists.
    const auto set = [&parser](const QCommandLineOption &option) { return parser.isSet(option); };
    // True for an option that was given with an empty value; one that was not given passes.
    const auto emptyValue = [&parser, set](const QCommandLineOption &option) {
        return set(option) && parser.value(option).isEmpty();
    };
    // The argument count includes the command itself, hence 2 for serial and 1 for the rest. It
    // comes first, so "info extra --wait x" is told about the extra word and not about the number.
    return {
        {[=] { return a.positional.size() != (serial ? 2 : 1); },
            [=] {
                // An extra argument is named; serial needs exactly its number.
                return serial ? QStringLiteral("serial needs one serial number, for example: qpix-cli serial "
                                               "K1234567")
                              : QStringLiteral("'%1' takes no arguments; '%2' is one too many.")
                                    .arg(command, a.positional.value(1));
            }},
        {[=] { return a.scanPauseMs < 0; },
            [] { return QStringLiteral("--scan-pause-ms needs a number of milliseconds."); }},
        {[=] { return a.waitSeconds < 0 || a.waitSeconds > MaxWaitSeconds; },
            [] {
                return QStringLiteral("--wait needs a number of seconds, from 0 to %1.").arg(MaxWaitSeconds);
            }},
        // An empty path must not quietly mean the built-in image.
        {[=] { return emptyValue(o.cpu); },
            [] { return QStringLiteral("--cpu needs the path of an image file."); }},
        {[=] { return emptyValue(o.fpga); },
            [] { return QStringLiteral("--fpga needs the path of an image file."); }},
        {[=] {
             // A station passes this check with only one of --cpu and --fpga; runStation refuses
             // that combination itself.
             return command != QLatin1String("update") && command != QLatin1String("station")
                 && (set(o.cpu) || set(o.fpga) || set(o.force) || set(o.allowOlder));
         },
            [] {
                return QStringLiteral(
                    "--cpu, --fpga, --force and --allow-older belong to the update and station commands.");
            }},
        {[=] {
             // Once this has passed, a set --ledger or --reserial can only belong to a station, so
             // the next two checks need not look at the command.
             return command != QLatin1String("station")
                 && (set(o.serials) || set(o.ledger) || set(o.reserial));
         },
            [] {
                return QStringLiteral("--serials, --ledger and --reserial belong to the station command.");
            }},
        {[=] { return (set(o.ledger) || set(o.reserial)) && !set(o.serials); },
            [] { return QStringLiteral("--ledger and --reserial go with --serials."); }},
        {[=] { return emptyValue(o.ledger); },
            [] { return QStringLiteral("--ledger needs the path of a file."); }},
        {[=] { return set(o.all) && command != QLatin1String("update"); },
            [] { return QStringLiteral("--all belongs to the update command."); }},
        {[=] { return set(o.yes) && command != QLatin1String("repair"); },
            [] { return QStringLiteral("--yes belongs to the repair command."); }},
        // A repair takes the one boot loader there is: --device would have nothing to choose.
        {[=] {
             return set(o.device)
                 && (set(o.all) || command == QLatin1String("list") || command == QLatin1String("history")
                     || command == QLatin1String("repair") || command == QLatin1String("station"));
         },
            [=] {
                // With "update --all --device" the text has to name --all, since update alone does
                // go with --device; in the other cases the command is what does not fit.
                return QStringLiteral(
                    "--device picks one unit for info, update or serial; it does not go with %1.")
                    .arg(set(o.all) ? QStringLiteral("--all") : command);
            }},
        {[=] { return emptyValue(o.device); },
            [] { return QStringLiteral("--device needs a device path or a serial number."); }},
    };
}

// Parses and checks the command line; an exit status when the program ends here.
std::optional<int> readArguments(
    QCommandLineParser &parser, const CliOptions &o, QTextStream &out, QTextStream &err, Arguments *a)
{
    // Parsed by hand: a mistyped option is a usage error (2), not the parser's own exit status.
    if (!parser.parse(QCoreApplication::arguments())) {
        // The help goes to standard error here and to standard output when it was asked for, so a
        // script reading the output does not take a usage error for a result.
        err << parser.errorText() << "\n\n" << parser.helpText();
        return int(ExitUsage);
    }
    // Answered before the command is looked at, so neither help nor version needs one.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        out << parser.helpText();
        return int(ExitOk);
    }
    if (parser.isSet(QStringLiteral("version"))) {
        out << "qpix-cli " << QCoreApplication::applicationVersion() << '\n';
        // An ordinary if and not a preprocessor test, so the macro has to be defined in each
        // build, as zero where the extra line is not wanted.
        if (QPIX_STANDIN_FIRMWARE)
            out << "Development build with stand-in firmware images: not for real devices.\n";
        return int(ExitOk);
    }
    // Covers each category whose name begins with "qpix.", the one for device reports in
    // clitrace.h among them. It has to be set before a device is opened, or the first reports
    // could go untraced.
    if (parser.isSet(o.verbose))
        QLoggingCategory::setFilterRules(QStringLiteral("qpix.*.debug=true"));
    a->positional = parser.positionalArguments();
    // Also guards first() below, which must not be called on an empty list.
    if (a->positional.isEmpty()) {
        err << "Name a command.\n\n" << parser.helpText();
        return int(ExitUsage);
    }
    a->command = a->positional.first();
    if (!Commands.contains(a->command)) {
        err << "Unknown command '" << a->command << "'. The commands are "
            << Commands.join(QStringLiteral(", ")) << "; see qpix-cli --help." << Qt::endl;
        return int(ExitUsage);
    }
    bool pauseOk = false;
    bool waitOk = false;
    a->scanPauseMs = parser.value(o.pause).toInt(&pauseOk);
    a->waitSeconds = parser.value(o.wait).toInt(&waitOk);
    // toInt() gives 0 for text that is no number, and 0 is a valid value for both options. With -1
    // instead, "--wait abc" fails the range check rather than quietly meaning a single look.
    a->scanPauseMs = pauseOk ? a->scanPauseMs : -1;
    a->waitSeconds = waitOk ? a->waitSeconds : -1;
    // The list may be built only now: its checks copy *a as it is at this moment, so a field
    // filled in later would not be seen.
    for (const Misuse &misuse : misuses(parser, o, *a)) {
        if (misuse.applies()) {
            err << misuse.message() << Qt::endl;
            return int(ExitUsage);
        }
    }
    return std::nullopt;
}

// Relies on the checks of readArguments: at(1) is not guarded here, and neither value may be
// negative. It also runs for a station and for update --all, which both fall through to the Update
// command.
CliSession::Options sessionOptions(
    const QCommandLineParser &parser, const CliOptions &o, const Arguments &a, bool terminal)
{
    CliSession::Options options;
    const bool serial = a.command == QLatin1String("serial");
    options.command = a.command == QLatin1String("info") ? CliSession::Command::Info
        : serial                                         ? CliSession::Command::Serial
        : a.command == QLatin1String("repair")           ? CliSession::Command::Repair
                                                         : CliSession::Command::Update;
    options.serial = serial ? a.positional.at(1) : QString();
    options.scanPauseMs = a.scanPauseMs;
    // Unset, the scan keeps its ten looks whatever the pause; set, it lasts about that long.
    if (parser.isSet(o.wait)) {
        // Rounded up, so the scan does not fall short of the time asked for: 5 s with a pause of
        // 2000 ms gives (5000 + 1999) / 2000 = 3 attempts. The sum is 64 bits wide because a pause
        // near the int limit would overflow it. Without a pause there is nothing to divide by, and
        // the seconds themselves become the count; 0 s gives 0 either way.
        options.scanAttempts = a.scanPauseMs > 0
            ? int((qint64(a.waitSeconds) * 1000 + a.scanPauseMs - 1) / a.scanPauseMs)
            : a.waitSeconds;
    }
    // Whole paths from here on: every message names the file itself, wherever the program was started.
    for (const auto &image : {qMakePair(&options.cpuImage, &o.cpu), qMakePair(&options.fpgaImage, &o.fpga)})
        *image.first = parser.isSet(*image.second) ? QFileInfo(parser.value(*image.second)).absoluteFilePath()
                                                   : QString();
    options.force = parser.isSet(o.force);
    options.allowOlder = parser.isSet(o.allowOlder);
    options.json = parser.isSet(o.json);
    options.terminal = terminal;
    return options;
}

// Takes the images and output settings from the session options and not from the parser, so the
// image paths are absolute already.
StationLine::Options stationOptions(
    const QCommandLineParser &parser, const CliOptions &o, const CliSession::Options &options)
{
    StationLine::Options station;
    station.plan.images = UpdateImages::chosen(options.cpuImage, options.fpgaImage);
    station.plan.flags = {options.force, options.allowOlder};
    station.plan.reserial = parser.isSet(o.reserial);
    // Passed on as typed; StationLine::start() parses the range. Without the option the text is
    // empty, and the station then runs without a ledger.
    station.serials = parser.value(o.serials);
    // An empty path makes StationLine::start() use the ledger's default one.
    station.ledgerPath
        = parser.isSet(o.ledger) ? QFileInfo(parser.value(o.ledger)).absoluteFilePath() : QString();
    station.json = options.json;
    station.terminal = options.terminal;
    return station;
}

// Differs from runUntilFinished in the failed start: a station has more than one status for it,
// since start() tells a refused range from an unusable ledger.
int runStation(QCoreApplication &app, const StationLine::Options &options, QTextStream &out, QTextStream &err)
{
    // Unequal means that exactly one of the two paths was given. This comes before start(), so a
    // refused line does not open the ledger.
    if (options.plan.images.cpu.isEmpty() != options.plan.images.fpga.isEmpty()) {
        err << "Give both --cpu and --fpga, or neither for the built-in images." << Qt::endl;
        return ExitUsage;
    }
    StationLine station(options, out, err);
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::signalled, &station, &StationLine::interrupt);
    QObject::connect(&station, &StationLine::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    if (!station.start())
        return station.startFailure();
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // Comes first, since readArguments gets the command line through it and the runs use its event
    // loop.
    QCoreApplication app(argc, argv);
    // The window's name: both front ends keep one update history in the same data folder.
    QCoreApplication::setApplicationName(QStringLiteral("qpix-updater"));
    // Has to be set before the arguments are read, because --version prints it from there.
    QCoreApplication::setApplicationVersion(QStringLiteral(QPIX_VERSION_STRING));
    // Registered so that both types can travel through queued signals between threads; Qt drops a
    // queued call with an unregistered argument type at run time, with only a warning.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    // Standard error is the stream that counts, as progress is drawn there; sending standard
    // output to a file does not change the display.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    installTraceHandler(terminal);

    QCommandLineParser parser;
    const CliOptions o;
    o.addTo(parser);
    QTextStream out(stdout);
    QTextStream err(stderr);
    Arguments arguments;
    // The test is on the optional and not on the number: after --help it holds 0, which still ends
    // the program.
    if (const std::optional<int> ended = readArguments(parser, o, out, err, &arguments))
        return *ended;
    const bool json = parser.isSet(o.json);

    // Neither needs a device.
    if (arguments.command == QLatin1String("history"))
        return showHistory(json, defaultUpdateRecordPath(), out, err);
    if (arguments.command == QLatin1String("list"))
        return listDevices(json, out);

    CliSession::Options options = sessionOptions(parser, o, arguments, terminal);
    // Asked before a session exists, so a refusal ends the program with no device touched. The
    // inner if relies on ExitOk being 0, so that consent falls through and any other status is
    // returned.
    if (options.command == CliSession::Command::Repair) {
        if (const int refused = repairConsent(parser.isSet(o.yes), err))
            return refused;
    }
    // The checks let --all through only with update and without --device, so the branches below
    // need not consider it.
    if (parser.isSet(o.all)) {
        StationRun run(options, out, err);
        return runUntilFinished(app, run);
    }
    if (arguments.command == QLatin1String("station"))
        return runStation(app, stationOptions(parser, o, options), out, err);
    if (parser.isSet(o.device)) {
        // The unit is picked once, here, and the session gets the path that was found, not the
        // text typed, which may be a serial number. An empty path means that no single unit was
        // found; problem and exitCode then say why.
        const DeviceChoice choice = chooseDevice(parser.value(o.device));
        if (choice.path.isEmpty()) {
            err << choice.problem << Qt::endl;
            return choice.exitCode;
        }
        options.devicePath = choice.path;
        options.deviceProductId = choice.productId;
    }
    CliSession session(options, out, err);
    return runUntilFinished(app, session);
}
