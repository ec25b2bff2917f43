#include "commandline.h"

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
    return argument == name
        || (argument.startsWith(QLatin1String("--")) && QStringView(argument).mid(1) == name);
}

template<size_t N>
bool isAnyOf(const QString &argument, const char *const (&options)[N])
{
    for (const char *option : options) {
        if (isOption(argument, option))
            return true;
    }
    return false;
}

} // namespace

bool developerModeRequested(const QStringList &arguments)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (isAnyOf(argument, QtOptionsWithValue)) {
            ++i;
            continue;
        }
        if (isAnyOf(argument, QtFlagsLikeRequest))
            continue;
        if (argument.size() >= 2 && argument.at(0) == QLatin1Char('-') && argument.at(1) == QLatin1Char('d'))
            return true;
    }
    return false;
}
