/*
 * Picks the rule lines out of udev rule files whose paths come from macros, and reduces rich text
 * to plain text.
 */
#include "packagedrule.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextDocument>

namespace {

// A file that cannot be opened gives an empty list, just like one without rules.
QStringList ruleLinesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll())
        .split(QLatin1Char('\n'))
        .filter(QRegularExpression(QStringLiteral("^[A-Za-z]")));
}

} // namespace

QStringList packagedRuleLines()
{
    return ruleLinesOf(QStringLiteral(QPIX_UDEV_RULES_FILE));
}

QStringList packagedHeadlessRuleLines()
{
    return ruleLinesOf(QStringLiteral(QPIX_UDEV_HEADLESS_RULES_FILE));
}

QString shownText(const QString &html)
{
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}
