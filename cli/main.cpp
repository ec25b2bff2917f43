#include "cliexitcode.h"
#include "clihistory.h"
#include "clilist.h"
#include "clisession.h"
#include "clitrace.h"
#include "displaytext.h"
#include "errorcodes.h"
#include "qpixversion.h"
#include "repairconsent.h"
#include "signalwatcher.h"
#include "stationrun.h"
#include "unitprobe.h"
#include "updaterecord.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTextStream>

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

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
                                "  9    update --all: not every unit was updated (the summary names them)\n"
                                "  130, 143, 129  interrupted by Ctrl-C, SIGTERM or SIGHUP";

struct DeviceChoice
{
    QString path; // empty when none was chosen
    QString problem;
    int exitCode = ExitNoDevice;
};

// --device: a listed path as it is, otherwise the one unit whose serial number it is. Reading serial numbers
// asks each unit for its status, one after the other, on a handle of its own. A serial number that two
// units report names neither: which one a script meant cannot be told.
DeviceChoice chooseDevice(const QString &wanted)
{
    const QVector<WinHID::DeviceInfo> listed = listedUnits();
    for (const WinHID::DeviceInfo &info : listed) {
        if (info.path == wanted)
            return {info.path, QString(), ExitOk};
    }
    QVector<UnitInfo> units;
    QStringList inUse;
    for (const WinHID::DeviceInfo &info : listed) {
        WinHID device;
        CurrentReport report;
        units.append(probeUnit(device, report, info, false));
        if (units.last().problem == QLatin1String("in use"))
            inUse << info.path;
    }
    const QStringList matches = pathsWithSerial(units, wanted);
    if (matches.size() == 1)
        return {matches.first(), QString(), ExitOk};
    if (matches.size() > 1) {
        return {QString(),
            QStringLiteral(
                "More than one Q-PIX has the serial number %1: %2. Name the one to use by its path "
                "with --device.")
                .arg(displayText(wanted), displayText(matches.join(QStringLiteral(", ")))),
            ExitTooMany};
    }
    if (!inUse.isEmpty()) {
        return {QString(),
            QStringLiteral("No free Q-PIX has the serial number %1; another program is using %2.")
                .arg(displayText(wanted), displayText(inUse.join(QStringLiteral(", ")))),
            ExitInUse};
    }
    return {QString(), QStringLiteral("No Q-PIX has the path or serial number %1.").arg(displayText(wanted)),
        ExitNoDevice};
}

// Signals reach the run as interruptions; its end ends the event loop with its exit status.
template<typename Run>
int runUntilFinished(QCoreApplication &app, Run &run)
{
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::signalled, &run, &Run::interrupt);
    QObject::connect(&run, &Run::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    if (!run.start())
        return ExitUsage;
    return app.exec();
}

constexpr int MaxWaitSeconds = 24 * 60 * 60;

const QStringList Commands {QStringLiteral("info"), QStringLiteral("list"), QStringLiteral("update"),
    QStringLiteral("serial"), QStringLiteral("repair"), QStringLiteral("history")};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The window's name: both front ends keep one update history in the same data folder.
    QCoreApplication::setApplicationName(QStringLiteral("qpix-updater"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QPIX_VERSION_STRING));
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    installTraceHandler(terminal);

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(Description));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("command"), QStringLiteral("info, list, update, serial K1234567, repair or history"));
    const QCommandLineOption cpuOption(QStringLiteral("cpu"),
        QStringLiteral("With update: CPU image (.img) to flash."), QStringLiteral("file"));
    const QCommandLineOption fpgaOption(QStringLiteral("fpga"),
        QStringLiteral("With update: FPGA image (.bin) to flash."), QStringLiteral("file"));
    const QCommandLineOption forceOption(QStringLiteral("force"),
        QStringLiteral("With update: update even when the built-in versions are installed."));
    const QCommandLineOption allowOlderOption(QStringLiteral("allow-older"),
        QStringLiteral("With update: install the built-in images even where the Q-PIX runs newer firmware."));
    const QCommandLineOption jsonOption(QStringLiteral("json"),
        QStringLiteral("Print the result as one JSON document on standard output; messages go to standard "
                       "error."));
    const QCommandLineOption pauseOption(QStringLiteral("scan-pause-ms"),
        QStringLiteral("Pause between scan attempts (default 1000)."), QStringLiteral("ms"),
        QStringLiteral("1000"));
    const QCommandLineOption waitOption(QStringLiteral("wait"),
        QStringLiteral("How long to wait for a Q-PIX to appear (default 10; 0: look once)."),
        QStringLiteral("seconds"), QStringLiteral("10"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
        QStringLiteral("Trace each report to and from the device, decoded, on standard error."));
    const QCommandLineOption deviceOption(QStringLiteral("device"),
        QStringLiteral(
            "With info, update or serial: the one unit to use, by device path or serial number, while "
            "others are plugged in. A serial number that two units report picks neither."),
        QStringLiteral("path|serial"));
    const QCommandLineOption allOption(
        QStringLiteral("all"), QStringLiteral("With update: update every connected Q-PIX at once."));
    const QCommandLineOption yesOption(
        QStringLiteral("yes"), QStringLiteral("With repair: repair without asking first."));
    parser.addOptions({cpuOption, fpgaOption, forceOption, allowOlderOption, jsonOption, pauseOption,
        waitOption, verboseOption, deviceOption, allOption, yesOption});

    QTextStream out(stdout);
    QTextStream err(stderr);
    // Parsed by hand: a mistyped option is a usage error (2), not the parser's own exit status.
    if (!parser.parse(QCoreApplication::arguments())) {
        err << parser.errorText() << "\n\n" << parser.helpText();
        return ExitUsage;
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        out << parser.helpText();
        return ExitOk;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        out << "qpix-cli " << QCoreApplication::applicationVersion() << '\n';
        if (QPIX_STANDIN_FIRMWARE)
            out << "Development build with stand-in firmware images: not for real devices.\n";
        return ExitOk;
    }
    if (parser.isSet(verboseOption))
        QLoggingCategory::setFilterRules(QStringLiteral("qpix.*.debug=true"));

    const QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty()) {
        err << "Name a command.\n\n" << parser.helpText();
        return ExitUsage;
    }
    const QString command = arguments.first();
    if (!Commands.contains(command)) {
        err << "Unknown command '" << command << "'. The commands are " << Commands.join(QStringLiteral(", "))
            << "; see qpix-cli --help." << Qt::endl;
        return ExitUsage;
    }
    const bool serial = command == QLatin1String("serial");
    if (arguments.size() != (serial ? 2 : 1)) {
        if (serial)
            err << "serial needs one serial number, for example: qpix-cli serial K1234567" << Qt::endl;
        else
            err << "'" << command << "' takes no arguments; '" << arguments.at(1) << "' is one too many."
                << Qt::endl;
        return ExitUsage;
    }
    bool pauseOk = false;
    const int scanPauseMs = parser.value(pauseOption).toInt(&pauseOk);
    if (!pauseOk || scanPauseMs < 0) {
        err << "--scan-pause-ms needs a number of milliseconds." << Qt::endl;
        return ExitUsage;
    }
    bool waitOk = false;
    const int waitSeconds = parser.value(waitOption).toInt(&waitOk);
    if (!waitOk || waitSeconds < 0 || waitSeconds > MaxWaitSeconds) {
        err << "--wait needs a number of seconds, from 0 to " << MaxWaitSeconds << '.' << Qt::endl;
        return ExitUsage;
    }
    for (const QCommandLineOption &option : {cpuOption, fpgaOption}) {
        // An empty path must not quietly mean the built-in image.
        if (parser.isSet(option) && parser.value(option).isEmpty()) {
            err << "--" << option.names().first() << " needs the path of an image file." << Qt::endl;
            return ExitUsage;
        }
    }
    const bool updateOptions = parser.isSet(cpuOption) || parser.isSet(fpgaOption)
        || parser.isSet(forceOption) || parser.isSet(allowOlderOption);
    if (command != QLatin1String("update") && updateOptions) {
        err << "--cpu, --fpga, --force and --allow-older belong to the update command." << Qt::endl;
        return ExitUsage;
    }
    if (parser.isSet(allOption) && command != QLatin1String("update")) {
        err << "--all belongs to the update command." << Qt::endl;
        return ExitUsage;
    }
    if (parser.isSet(yesOption) && command != QLatin1String("repair")) {
        err << "--yes belongs to the repair command." << Qt::endl;
        return ExitUsage;
    }
    // A repair takes the one boot loader there is: --device would have nothing to choose.
    if (parser.isSet(deviceOption)
        && (parser.isSet(allOption) || command == QLatin1String("list") || command == QLatin1String("history")
            || command == QLatin1String("repair"))) {
        err << "--device picks one unit for info, update or serial; it does not go with "
            << (parser.isSet(allOption) ? "--all" : command) << '.' << Qt::endl;
        return ExitUsage;
    }
    if (parser.isSet(deviceOption) && parser.value(deviceOption).isEmpty()) {
        err << "--device needs a device path or a serial number." << Qt::endl;
        return ExitUsage;
    }
    const bool json = parser.isSet(jsonOption);

    // Neither needs a device.
    if (command == QLatin1String("history"))
        return showHistory(json, defaultUpdateRecordPath(), out, err);
    if (command == QLatin1String("list"))
        return listDevices(json, out);

    CliSession::Options options;
    options.command = command == QLatin1String("info") ? CliSession::Command::Info
        : serial                                       ? CliSession::Command::Serial
        : command == QLatin1String("repair")           ? CliSession::Command::Repair
                                                       : CliSession::Command::Update;
    options.serial = serial ? arguments.at(1) : QString();
    options.scanPauseMs = scanPauseMs;
    // Unset, the scan keeps its ten looks whatever the pause; set, it lasts about that long.
    if (parser.isSet(waitOption)) {
        options.scanAttempts = scanPauseMs > 0
            ? int((qint64(waitSeconds) * 1000 + scanPauseMs - 1) / scanPauseMs)
            : waitSeconds;
    }
    // Whole paths from here on: every message names the file itself, wherever the program was started.
    for (const auto &image :
        {qMakePair(&options.cpuImage, &cpuOption), qMakePair(&options.fpgaImage, &fpgaOption)})
        *image.first = parser.isSet(*image.second) ? QFileInfo(parser.value(*image.second)).absoluteFilePath()
                                                   : QString();
    options.force = parser.isSet(forceOption);
    options.allowOlder = parser.isSet(allowOlderOption);
    options.json = json;
    options.terminal = terminal;
    if (options.command == CliSession::Command::Repair) {
        if (const int refused = repairConsent(parser.isSet(yesOption), err))
            return refused;
    }

    if (parser.isSet(allOption)) {
        StationRun run(options, out, err);
        return runUntilFinished(app, run);
    }
    if (parser.isSet(deviceOption)) {
        const DeviceChoice choice = chooseDevice(parser.value(deviceOption));
        if (choice.path.isEmpty()) {
            err << choice.problem << Qt::endl;
            return choice.exitCode;
        }
        options.devicePath = choice.path;
        // The one-Q-PIX engine sees this unit alone; the others are neither counted nor touched.
        hidDevice.setPathFilter(choice.path);
    }
    CliSession session(options, out, err);
    return runUntilFinished(app, session);
}
