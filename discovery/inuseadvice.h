#pragma once

#include <QString>

// What to tell someone whose Q-PIX another program holds: that it is in use, by whom when known, and to
// close that program and scan again. Rich text for the window's box, plain text for a terminal.
QString inUseAdviceHtml(const QString &holder);
QString inUseAdviceText(const QString &holder);
