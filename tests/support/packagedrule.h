#pragma once

#include <QString>
#include <QStringList>

// The rule lines of the packaged udev rule file (neither comments nor blank), the one copy the permission
// advice quotes.
QStringList packagedRuleLines();
// The same of the optional rule for a computer without a user at its seat, shipped as an example.
QStringList packagedHeadlessRuleLines();

// Rich text as a dialog shows it, markup gone.
QString shownText(const QString &html);
