/*
 * Writes a JSON value as one compact, flushed line and groups the digits of whole numbers in the
 * US English way.
 */
#include "clioutput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

void printJson(QTextStream &out, const QJsonValue &value)
{
    // Any value that is not an array is taken as an object; a plain string or number would come
    // out as {}.
    const QJsonDocument document
        = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    out << QString::fromUtf8(document.toJson(QJsonDocument::Compact)) << Qt::endl;
}

QString groupedNumber(qint64 value)
{
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(value);
}
