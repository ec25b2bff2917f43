#include "clioutput.h"

#include "displaytext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

namespace {

// The writer escapes only what JSON demands (C0 controls). DEL, C1 controls and format characters may only
// stand in strings, where an escape is the same character to any reader and nothing to a terminal.
QString terminalSafe(const QString &json)
{
    QString safe;
    safe.reserve(json.size());
    for (int i = 0; i < json.size(); ++i) {
        const bool pair
            = json.at(i).isHighSurrogate() && i + 1 < json.size() && json.at(i + 1).isLowSurrogate();
        const int length = pair ? 2 : 1;
        const char32_t codePoint
            = pair ? QChar::surrogateToUcs4(json.at(i), json.at(i + 1)) : json.at(i).unicode();
        if (!isActingCharacter(codePoint)) {
            safe += json.mid(i, length);
        } else {
            for (int part = 0; part < length; ++part)
                safe += QStringLiteral("\\u%1").arg(json.at(i + part).unicode(), 4, 16, QLatin1Char('0'));
        }
        i += length - 1;
    }
    return safe;
}

} // namespace

void printJson(QTextStream &out, const QJsonValue &value)
{
    const QJsonDocument document
        = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    out << terminalSafe(QString::fromUtf8(document.toJson(QJsonDocument::Compact))) << Qt::endl;
}

QString groupedNumber(qint64 value)
{
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(value);
}
