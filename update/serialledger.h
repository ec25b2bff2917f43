#pragma once

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVector>

#include <optional>

// A block of serial numbers as an operator types them: an upper-case K and seven digits.
struct SerialRange
{
    quint32 first = 0;
    quint32 last = 0;

    // "K1000000-K1099999"; nothing unless both ends are numbers and first <= last.
    static std::optional<SerialRange> parse(const QString &text);
    // "K1000000" -> 1000000; nothing for anything but K and seven digits.
    static std::optional<quint32> parseNumber(const QString &serial);
    static QString numberText(quint32 n);
    QString text() const;
    bool contains(quint32 n) const { return n >= first && n <= last; }
};

// The station's record of the serial numbers it hands out: append-only JSON lines, each synced to disk before
// anyone acts on it, so that no number is ever given twice. Safe to use from several threads.
class SerialLedger
{
public:
    enum class OpenFailure { None, Locked, Unreadable, Damaged, Unwritable };

    // What the ledger says of one number, from its lines in file order.
    struct Entry
    {
        // Reserved only between reserve() and its outcome; a ledger opened again has none.
        enum class State { Reserved, Given, Failed, Lost };
        QString serial;
        State state = State::Reserved;
        QDateTime time; // of the line that gave the state
        QString port;
        QString path;
        QString before; // the serial the unit reported before, exactly as it reported it
        QString cause; // why it failed or was lost
    };

    SerialLedger() = default;
    ~SerialLedger();
    SerialLedger(const SerialLedger &) = delete;
    SerialLedger &operator=(const SerialLedger &) = delete;

    // Opens (creating it, and its folder, when missing) and locks the ledger for this object's life. Numbers
    // reserved without an outcome are recorded as lost first. detail says why not; for Locked, that another
    // station holds it, with its process id when the ledger tells. The next number is the one after the
    // highest the ledger holds within range; numbers outside it were taken from other blocks: they stay used
    // but do not move this range's next number.
    OpenFailure open(const QString &path, const SerialRange &range, QString *detail);
    // Unlocks; reserved numbers without an outcome are recorded as lost by the next open.
    void close();
    bool isOpen() const;
    QString path() const;
    SerialRange range() const;
    // serials.jsonl in the application data folder, beside the history; empty when there is none.
    static QString defaultPath();

    // The next number, written to the ledger as reserved and synced BEFORE it is returned. Empty with *why
    // when the range has run out or the ledger could not be written; after a failed write this object hands
    // out no number and writes no line again.
    QString reserve(const QString &port, const QString &unitPath, const QString &serialBefore, QString *why);
    // The unit read the number back: it counts as given. False unless serial is reserved without an outcome
    // and the line was written.
    bool markGiven(const QString &serial);
    // The write failed or the read-back differed: the number is used and never handed out again.
    bool markFailed(const QString &serial, const QString &cause);
    // Numbers of the range still to hand out; 0 once a write failed.
    int remaining() const;
    // One per number, in the order the ledger first names it, numbers of other ranges included.
    QVector<Entry> entries() const;

    // "reserved", "given", "failed", "lost": the words of the file.
    static QString stateName(Entry::State state);

private:
    OpenFailure openLocked(const QString &path, const SerialRange &range, QString *detail);
    bool mark(const QString &serial, Entry::State state, const QString &cause);
    bool append(const QByteArray &line, QString *why);
    OpenFailure settle(const QByteArray &content, QString *detail);
    void closeLocked();

    mutable QMutex mMutex;
    int mFd = -1;
    QString mPath;
    SerialRange mRange;
    quint32 mNext = 0;
    // Why this object writes no more lines, after a write that failed.
    QString mBroken;
    QVector<Entry> mEntries;
    QHash<quint32, int> mIndex;
};
