/*
 * Turns successive looks at the bus into slots, one LineUnit for each USB port. busSeen() first
 * frees the slots of ended units whose port is empty and tells the others what is at their port,
 * then take() opens slots for new ports. The units share one plan, one set of images and one
 * serial supply, and report back through signals that feed the totals.
 */
#include "productionline.h"

#include "sharedimages.h"
#include "updatelog.h"

#include <algorithm>

ProductionLine::ProductionLine(const LinePlan &plan, SerialLedger *ledger, QObject *parent)
    : QObject(parent)
    , mPlan(plan)
    , mImages(std::make_shared<SharedImages>())
    , mSerials(ledger)
{
    mClock.start();
}

ProductionLine::~ProductionLine()
{
    // All units are asked to stop before the first is destroyed, so their threads wind down
    // together instead of one after the other.
    for (auto &slot : mSlots)
        slot.second->stop();
    mSlots.clear();
}

void ProductionLine::busSeen(const QVector<BusUnit> &units)
{
    const auto find = [&units](const QString &port) -> const BusUnit * {
        const auto it = std::find_if(
            units.cbegin(), units.cend(), [&port](const BusUnit &seen) { return seen.port == port; });
        return it == units.cend() ? nullptr : &*it;
    };
    for (auto it = mSlots.begin(); it != mSlots.end();) {
        LineUnit *unit = it->second.get();
        const BusUnit *now = find(it->first);
        // Both conditions count: an ended unit still plugged in would otherwise be taken again at
        // once, and a running one must first end by itself.
        if (unit->hasEnded() && !now) {
            qCDebug(lcUpdate, "station: %s unplugged", qUtf8Printable(it->first));
            emit unitFreed(unit);
            it = mSlots.erase(it);
            continue;
        }
        if (now)
            unit->portSeen(now->path, now->productId, now->bootLoader);
        else
            unit->portSeen(QString(), 0, false);
        ++it;
    }
    if (!mTaking)
        return;
    for (const BusUnit &seen : units) {
        // An ended unit keeps its slot, so it is not processed twice while it stays plugged in.
        if (mSlots.find(seen.port) == mSlots.end())
            take(seen);
    }
}

void ProductionLine::take(const BusUnit &seen)
{
    auto owned = std::make_unique<LineUnit>(seen.port, mPlan, mImages, mSerials);
    LineUnit *unit = owned.get();
    mSlots.emplace(seen.port, std::move(owned));
    // Connected before the unit starts, because takeQpix() can end it at once for an unknown
    // model, and that end must be counted too.
    connect(unit, &LineUnit::changed, this, [this, unit] { emit unitChanged(unit); });
    connect(unit, &LineUnit::ended, this, [this, unit] {
        if (unit->succeeded())
            ++(unit->state() == LineUnit::State::Done ? mTotals.done : mTotals.upToDate);
        else
            ++mTotals.failed;
        emit unitEnded(unit);
    });
    qCDebug(lcUpdate, "station: %s taken (%s)", qUtf8Printable(seen.port),
        seen.bootLoader ? "boot loader" : qUtf8Printable(seen.path));
    emit unitTaken(unit);
    if (seen.bootLoader)
        unit->takeBootLoader();
    else
        unit->takeQpix(seen.path, seen.productId);
}

void ProductionLine::stopTaking()
{
    mTaking = false;
}

void ProductionLine::stopAll()
{
    mTaking = false;
    for (auto &slot : mSlots)
        slot.second->stop();
}

int ProductionLine::runningCount() const
{
    return int(std::count_if(
        mSlots.cbegin(), mSlots.cend(), [](const auto &slot) { return !slot.second->hasEnded(); }));
}

double ProductionLine::unitsPerHour() const
{
    const qint64 ms = mClock.elapsed();
    // Failed units do not count: 30 good ones in 1800000 ms give 60 an hour.
    return ms > 0 ? double(mTotals.done + mTotals.upToDate) * 3600000.0 / double(ms) : 0.0;
}
