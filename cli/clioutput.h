#pragma once

#include <QJsonValue>
#include <QString>
#include <QTextStream>

// One JSON document on one line, as --json promises it.
void printJson(QTextStream &out, const QJsonValue &value);

// 802570 as "802,570", whatever the locale: the same figures in every log.
QString groupedNumber(qint64 value);
