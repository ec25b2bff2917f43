#include "clisession.h"
#include "errorcodes.h"
#include "qpixversion.h"
#include "signalwatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>

#include <cstdint>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The window's name: both front ends keep one update history in the same data folder.
    QCoreApplication::setApplicationName(QStringLiteral("qpix-updater"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QPIX_VERSION_STRING));
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<ErrorCodes>("ErrorCodes");

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows, updates and programs the one ODREX Q-PIX on this computer.\n\n"
        "Commands:\n"
        "  info            model, firmware versions and serial number\n"
        "  update          bring the CPU and FPGA firmware up to date\n"
        "  serial K1234567 program the serial number\n\n"
        "Exit status: 0 done, 1 the update or serial number failed, 2 bad arguments or image file, "
        "3 no single Q-PIX reachable."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("info, update or serial"));
    const QCommandLineOption cpuOption(
        QStringLiteral("cpu"), QStringLiteral("CPU image (.img) to flash."), QStringLiteral("file"));
    const QCommandLineOption fpgaOption(
        QStringLiteral("fpga"), QStringLiteral("FPGA image (.bin) to flash."), QStringLiteral("file"));
    const QCommandLineOption forceOption(
        QStringLiteral("force"), QStringLiteral("Update even when the built-in versions are installed."));
    const QCommandLineOption pauseOption(QStringLiteral("scan-pause-ms"),
        QStringLiteral("Pause between scan attempts (default 1000)."), QStringLiteral("ms"),
        QStringLiteral("1000"));
    const QCommandLineOption verboseOption(
        QStringLiteral("verbose"), QStringLiteral("Trace the device traffic on standard error."));
    parser.addOptions({cpuOption, fpgaOption, forceOption, pauseOption, verboseOption});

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
        return ExitOk;
    }
    if (parser.isSet(verboseOption))
        QLoggingCategory::setFilterRules(QStringLiteral("qpix.*.debug=true"));

    const QStringList arguments = parser.positionalArguments();
    CliSession::Options options;
    const QString command = arguments.value(0);
    if (command == QLatin1String("info") && arguments.size() == 1) {
        options.command = CliSession::Command::Info;
    } else if (command == QLatin1String("update") && arguments.size() == 1) {
        options.command = CliSession::Command::Update;
    } else if (command == QLatin1String("serial") && arguments.size() == 2) {
        options.command = CliSession::Command::Serial;
        options.serial = arguments.at(1);
    } else {
        err << parser.helpText();
        return ExitUsage;
    }
    bool pauseOk = false;
    options.scanPauseMs = parser.value(pauseOption).toInt(&pauseOk);
    if (!pauseOk || options.scanPauseMs < 0) {
        err << "--scan-pause-ms needs a number of milliseconds." << Qt::endl;
        return ExitUsage;
    }
    for (const QCommandLineOption &option : {cpuOption, fpgaOption}) {
        // An empty path must not quietly mean the built-in image.
        if (parser.isSet(option) && parser.value(option).isEmpty()) {
            err << "--" << option.names().first() << " needs the path of an image file." << Qt::endl;
            return ExitUsage;
        }
    }
    options.cpuImage = parser.value(cpuOption);
    options.fpgaImage = parser.value(fpgaOption);
    options.force = parser.isSet(forceOption);
    if (options.command != CliSession::Command::Update
        && (!options.cpuImage.isEmpty() || !options.fpgaImage.isEmpty() || options.force)) {
        err << "--cpu, --fpga and --force belong to the update command." << Qt::endl;
        return ExitUsage;
    }

    CliSession session(options, out, err);
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::signalled, &session, &CliSession::interrupt);
    QObject::connect(&session, &CliSession::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    if (!session.start())
        return ExitUsage;
    return app.exec();
}
