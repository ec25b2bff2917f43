#pragma once

#include "serialledger.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVector>

// The lines of a serial ledger as they are written, and what a whole ledger file says.
namespace SerialLedgerLines {

// Each line is compact JSON ending in a newline, with "time", "serial" and "state" first so that a line cut
// short still shows its number.
QByteArray openedLine(const QDateTime &time, qint64 pid, const SerialRange &range);
QByteArray reservedLine(const QDateTime &time, const QString &serial, const QString &port,
    const QString &path, const QString &before);
// given (no cause), failed or lost.
QByteArray outcomeLine(
    const QDateTime &time, const QString &serial, SerialLedger::Entry::State state, const QString &cause);
// Says that lines first to last, just before it, were cut short, so that they may stand in the middle.
QByteArray tornLine(const QDateTime &time, int first, int last);

struct Content
{
    QVector<SerialLedger::Entry> entries;
    QHash<quint32, int> index; // number -> entries
    // The unreadable lines at the end that no line marks yet: writes cut short. 0 when there are none.
    int tornFirst = 0;
    int tornLast = 0;
    bool endsWithNewline = true;
    // Of the last station that opened the ledger; 0 when no line says.
    qint64 holderPid = 0;
    // "line 7: ..." when a line cannot be read anywhere but at the end, or contradicts the lines before it.
    QString damage;
};

// A number that can be made out in a line cut short is counted as used, with no outcome.
Content readContent(const QByteArray &bytes);

} // namespace SerialLedgerLines
