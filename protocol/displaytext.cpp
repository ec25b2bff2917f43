/*
 * Makes foreign text visible without letting it act on a terminal or widget. Text is walked by
 * code point and bytes one at a time, and both paths share the same escape format.
 */
#include "displaytext.h"

#include <QChar>

namespace {

QString escaped(char32_t codePoint)
{
    if (codePoint <= 0xFF)
        return QStringLiteral("\\x%1").arg(uint(codePoint), 2, 16, QLatin1Char('0'));
    if (codePoint <= 0xFFFF)
        return QStringLiteral("\\u%1").arg(uint(codePoint), 4, 16, QLatin1Char('0'));
    return QStringLiteral("\\U%1").arg(uint(codePoint), 8, 16, QLatin1Char('0'));
}

} // namespace

bool isActingCharacter(char32_t codePoint)
{
    // Tab and newline are in this range too, so shown text stays on one line.
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F))
        return true;
    switch (QChar::category(uint(codePoint))) {
    case QChar::Other_Format: // bidirectional overrides and isolates, zero-width characters
    case QChar::Other_Surrogate: // half of a pair, alone
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString displayText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        char32_t codePoint = text.at(i).unicode();
        int length = 1;
        // A valid pair is joined first, so only a lone half reaches the surrogate case and is
        // escaped.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            length = 2;
        }
        if (codePoint == 0)
            continue;
        if (codePoint == '\\')
            shown += QStringLiteral("\\\\");
        else if (isActingCharacter(codePoint))
            shown += escaped(codePoint);
        else
            shown += text.mid(i, length);
        // The loop adds one itself, so a pair needs one more step to skip its second half.
        i += length - 1;
    }
    return shown;
}

QString displayBytes(const QByteArray &bytes)
{
    QString shown;
    for (const char byte : bytes) {
        // Where char is signed, byte 0xE9 would be negative; as quint8 it is 233 and shows as
        // \xe9.
        const auto value = quint8(byte);
        if (value == 0)
            continue;
        if (value == '\\')
            shown += QStringLiteral("\\\\");
        else if (value >= 0x20 && value < 0x7F)
            shown += QLatin1Char(byte);
        else
            shown += escaped(value);
    }
    return shown;
}
