#pragma once

#include <QString>
#include <QVector>

#include <optional>

// Placeholder until the ledger lands: numbers in memory only.
struct SerialRange
{
    quint32 first = 0;
    quint32 last = 0;
    static std::optional<SerialRange> parse(const QString &text);
    QString text() const;
    static QString numberText(quint32 n);
};

class SerialLedger
{
public:
    enum class OpenFailure { None, Locked, Unreadable, Damaged, Unwritable };
    OpenFailure open(const QString &path, const SerialRange &range, QString *detail);
    static QString defaultPath();
    QString reserve(const QString &port, const QString &unitPath, const QString &serialBefore, QString *why);
    bool markGiven(const QString &serial);
    bool markFailed(const QString &serial, const QString &cause);
    int remaining() const;
    const SerialRange &range() const { return mRange; }

private:
    SerialRange mRange;
    quint32 mNext = 0;
};
