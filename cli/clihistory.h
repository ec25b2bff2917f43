#pragma once

#include <QString>
#include <QTextStream>

// The update history of this account, oldest first: a table, or with json one array of the records as
// stored. Exit status 0, also when nothing was recorded yet.
int showHistory(bool json, const QString &path, QTextStream &out, QTextStream &err);
