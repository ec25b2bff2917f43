#pragma once

#include <QString>

// What to tell someone whose account may not open the Q-PIX's device node: that permission was refused,
// the node, the udev rule and the one command that installs it, and to replug. Rich text for the window's
// box, plain text for a terminal.
QString permissionAdviceHtml(const QString &deviceNode);
QString permissionAdviceText(const QString &deviceNode);
