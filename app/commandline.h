#pragma once

#include <QStringList>

// True when an argument after the program name starts with "-d" (so -dev and -debug count too). Give it the
// arguments Qt leaves once the application object exists. Qt's own options never count, nor does the value
// after one that takes a value: platforms other than X11 leave -display and -name in place.
bool developerModeRequested(const QStringList &arguments);
