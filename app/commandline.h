#pragma once

#include <QStringList>

// True when an argument after the program name starts with "-d" (so -dev and -debug count too).
bool developerModeRequested(const QStringList &arguments);
