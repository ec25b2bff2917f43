#pragma once

#include <QString>
#include <QStringList>

// True when an argument after the program name starts with "-d" (so -dev and -debug count too). Give it the
// arguments Qt leaves once the application object exists. Qt's own options never count, nor does the value
// after one that takes a value: platforms other than X11 leave -display and -name in place.
bool developerModeRequested(const QStringList &arguments);

// What the program is asked to do before any window exists: --help and --version are answered on the
// terminal, so they need no display.
enum class CommandLineRequest { Window, Help, Version };

// Judged on the raw arguments, before Qt has taken its own; the value after a Qt option never counts.
CommandLineRequest commandLineRequest(const QStringList &arguments);
QString commandLineHelpText();
QString commandLineVersionText();
