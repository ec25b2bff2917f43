/*
 * Reads the program's arguments by plain string matching, so it needs no application object. Two
 * scans walk the list from index 1, past the program name, and step over a Qt option together with
 * its value. One stops at the first help or version request; the other looks for a prefix instead
 * of a whole word. The text functions supply what main prints for those requests.
 */
#include "commandline.h"

#include "qpixversion.h"

#include <QStringView>

namespace {

// Qt's options that take the next argument as their value, X11's included.
const char *const QtOptionsWithValue[] = {"-display", "-name", "-visual", "-platform", "-platformpluginpath",
    "-platformtheme", "-plugin", "-qwindowgeometry", "-geometry", "-qwindowtitle", "-title", "-qwindowicon",
    "-icon", "-session", "-style", "-stylesheet"};
// Qt's options without a value that would otherwise read as a request.
const char *const QtFlagsLikeRequest[] = {"-dograb"};

// Qt reads "--name" as "-name".
bool isOption(const QString &argument, const char *option)
{
    const QLatin1String name(option);
    // The whole argument must match: "--style" minus its first dash equals "-style", but
    // "-style=fusion" equals neither form, so the argument after it is not skipped.
    return argument == name
        || (argument.startsWith(QLatin1String("--")) && QStringView(argument).mid(1) == name);
}

// N is deduced from the table, so tables of different lengths share this loop and a new entry
// needs no count.
template<size_t N>
bool isAnyOf(const QString &argument, const char *const (&options)[N])
{
    for (const char *option : options) {
        if (isOption(argument, option))
            return true;
    }
    return false;
}

const char *const HelpOptions[] = {"-h", "--help"};
const char *const VersionOptions[] = {"-v", "--version"};

const char *const HelpText
    = "Usage: qpix-updater [-d] [Qt options]\n"
      "Updates the firmware of the ODREX Q-PIX in a window: press \"Scan for Q-PIXs\", then \"Update\".\n"
      "\n"
      "Options:\n"
      "  -d             Developer mode: the Developer menu, with Update With... and\n"
      "                 Program S/N.\n"
      "  -h, --help     Shows this help and exits.\n"
      "  -v, --version  Shows the version and exits.\n"
      "\n"
      "Qt's own options, such as -platform NAME or -style NAME, are accepted as well.\n"
      "Without a display, qpix-cli does the same from a terminal.\n";

bool isExactly(const QString &argument, const char *const (&options)[2])
{
    return argument == QLatin1String(options[0]) || argument == QLatin1String(options[1]);
}

} // namespace

CommandLineRequest commandLineRequest(const QStringList &arguments)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (isAnyOf(argument, QtOptionsWithValue)) {
            // For "-title --help" this lands on "--help" and the loop's own increment passes it,
            // so a title is not taken for a request. If the option comes last, the index runs past
            // the size and the loop ends.
            ++i;
            continue;
        }
        if (isExactly(argument, HelpOptions))
            return CommandLineRequest::Help;
        if (isExactly(argument, VersionOptions))
            return CommandLineRequest::Version;
    }
    return CommandLineRequest::Window;
}

QString commandLineHelpText()
{
    return QString::fromLatin1(HelpText);
}

QString commandLineVersionText()
{
    QString text = QStringLiteral("qpix-updater %1\n").arg(QLatin1String(QPIX_VERSION_STRING));
    // An ordinary if, not #if, so the macro needs a value in every build.
    if (QPIX_STANDIN_FIRMWARE)
        text += QStringLiteral("Development build with stand-in firmware images: not for real devices.\n");
    return text;
}

bool developerModeRequested(const QStringList &arguments)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (isAnyOf(argument, QtOptionsWithValue)) {
            ++i;
            continue;
        }
        // Must come before the prefix test below, which "-dograb" would pass.
        if (isAnyOf(argument, QtFlagsLikeRequest))
            continue;
        // The size test keeps at(1) in range for an empty argument or a lone "-". "--dev" does not
        // count, as its second character is a dash.
        if (argument.size() >= 2 && argument.at(0) == QLatin1Char('-') && argument.at(1) == QLatin1Char('d'))
            return true;
    }
    return false;
}
