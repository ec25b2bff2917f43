/*
 * Reads the rule file named at build time and turns rich text into plain text. Only lines with a
 * letter in the first column count as rules, and an unreadable file gives an empty list.
 */
#include "packagedrule.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextDocument>

QStringList packagedRuleLines()
{
    QFile file(QStringLiteral(QPIX_UDEV_RULES_FILE));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll())
        .split(QLatin1Char('\n'))
        .filter(QRegularExpression(QStringLiteral("^[A-Za-z]")));
}

QString shownText(const QString &html)
{
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}
