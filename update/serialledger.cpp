#include "serialledger.h"

#include <QRegularExpression>
#include <QStandardPaths>

std::optional<SerialRange> SerialRange::parse(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^K([0-9]{7})-K([0-9]{7})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    SerialRange range {match.captured(1).toUInt(), match.captured(2).toUInt()};
    if (range.first > range.last)
        return std::nullopt;
    return range;
}

QString SerialRange::text() const
{
    return numberText(first) + QLatin1Char('-') + numberText(last);
}

QString SerialRange::numberText(quint32 n)
{
    return QStringLiteral("K%1").arg(n, 7, 10, QLatin1Char('0'));
}

SerialLedger::OpenFailure SerialLedger::open(const QString &, const SerialRange &range, QString *)
{
    mRange = range;
    mNext = range.first;
    return OpenFailure::None;
}

QString SerialLedger::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/serials.jsonl");
}

QString SerialLedger::reserve(const QString &, const QString &, const QString &, QString *why)
{
    if (mNext > mRange.last) {
        *why = QStringLiteral("the range has run out");
        return QString();
    }
    return SerialRange::numberText(mNext++);
}

bool SerialLedger::markGiven(const QString &)
{
    return true;
}

bool SerialLedger::markFailed(const QString &, const QString &)
{
    return true;
}

int SerialLedger::remaining() const
{
    return mNext > mRange.last ? 0 : int(mRange.last - mNext + 1);
}
