#include "commandline.h"

#include <algorithm>

bool developerModeRequested(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return false;
    return std::any_of(arguments.cbegin() + 1, arguments.cend(), [](const QString &argument) {
        return argument.size() >= 2 && argument.at(0) == QLatin1Char('-')
            && argument.at(1) == QLatin1Char('d');
    });
}
