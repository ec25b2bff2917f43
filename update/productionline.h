#pragma once

#include "busunit.h"
#include "lineunit.h"
#include "serialsupply.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <map>
#include <memory>

class SerialLedger;
class SharedImages;

// A production line: every unit that appears on the bus gets a slot by its USB port and is provisioned
// independently of the others; a unit stays in its slot, untouched, until its port is seen empty. The bus
// is told by looks (busSeen); the line decides, the front end renders.
class ProductionLine : public QObject
{
    Q_OBJECT

public:
    struct Totals
    {
        int done = 0; // written and verified, serial number read back where one was given
        int upToDate = 0;
        int failed = 0; // failed or stopped
    };

    // ledger: null when no serial numbers are given.
    ProductionLine(const LinePlan &plan, SerialLedger *ledger, QObject *parent = nullptr);
    ~ProductionLine() override;

    void busSeen(const QVector<BusUnit> &units);
    // The first Ctrl-C: no new unit is taken; those in their slots go on.
    void stopTaking();
    bool taking() const { return mTaking; }
    // Every running unit ends between two reports or transfers.
    void stopAll();

    int runningCount() const;
    const std::map<QString, std::unique_ptr<LineUnit>> &units() const { return mSlots; }
    const Totals &totals() const { return mTotals; }
    // Since the line started; units an hour are counted over it.
    qint64 elapsedMs() const { return mClock.elapsed(); }
    double unitsPerHour() const;

signals:
    void unitTaken(LineUnit *unit);
    void unitChanged(LineUnit *unit);
    void unitEnded(LineUnit *unit);
    // Its port was seen empty: the slot is free and the unit goes right after this returns.
    void unitFreed(LineUnit *unit);

private:
    void take(const BusUnit &seen);

    LinePlan mPlan;
    std::shared_ptr<SharedImages> mImages;
    SerialSupply mSerials;
    std::map<QString, std::unique_ptr<LineUnit>> mSlots;
    Totals mTotals;
    QElapsedTimer mClock;
    bool mTaking = true;
};
