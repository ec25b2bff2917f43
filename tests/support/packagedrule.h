#pragma once

#include <QString>
#include <QStringList>

// The rule lines of the packaged udev rule file (neither comments nor blank), the one copy the permission
// advice quotes.
QStringList packagedRuleLines();

// Rich text as a dialog shows it, markup gone.
QString shownText(const QString &html);
