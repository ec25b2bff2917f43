#pragma once

#include <QString>

class SerialLedger;

// The serial numbers of a production line: none when the line was given no ledger. A unit that will need a
// number has one set aside when it is taken, so the last numbers of a range go to the units that came first
// and a unit is refused before anything is written to it, not after its update.
class SerialSupply
{
public:
    explicit SerialSupply(SerialLedger *ledger = nullptr)
        : mLedger(ledger)
    { }

    bool wanted() const { return mLedger != nullptr; }
    // False when every number left is set aside already.
    bool promise();
    void release();
    // The next number, written to the ledger and synced before it is returned, in place of the promised one;
    // empty with why when there is none.
    QString take(const QString &port, const QString &path, const QString &serialBefore, QString *why);
    // The unit read it back / it did not take: the ledger says so.
    void given(const QString &serial);
    void failed(const QString &serial, const QString &cause);
    // Why a unit that needs a number is refused.
    QString exhaustedText() const;

private:
    SerialLedger *mLedger;
    int mPromised = 0;
};
