/*
 * Lists the attached units and settles which of them a given path or serial number means.
 * chooseDevice() first looks for the path in listedUnits(), and only if that fails reads the units
 * one by one with probeUnit() to compare serial numbers.
 */
#include "unitfinder.h"

#include "cliexitcode.h"
#include "displaytext.h"
#include "unitstatus.h"

#include <algorithm>

#include <QSet>

// On success the device is left open for the caller to go on using; if the status cannot be read
// it is closed again. Either way the outcome is in problem, as a word.
UnitInfo probeUnit(WinHID &device, CurrentReport &report, const WinHID::DeviceInfo &info, bool enterFU)
{
    UnitInfo unit;
    unit.path = info.path;
    unit.productId = info.productId;
    unit.product = info.product;
    ProbeFailure failure = openUnit(device, info.path, info.productId, &unit.holder);
    if (failure == ProbeFailure::None) {
        failure = readUnitStatus(DeviceChannel {&device, &report}, info.productId, enterFU, {}, &unit.report);
        if (failure != ProbeFailure::None)
            device.close();
    }
    unit.problem = probeFailureWord(failure);
    // Only who holds a unit in use is worth telling.
    if (failure != ProbeFailure::InUse)
        unit.holder.clear();
    return unit;
}

QVector<WinHID::DeviceInfo> listedUnits()
{
    WinHID lister;
    QVector<WinHID::DeviceInfo> units;
    for (const WinHID::DeviceInfo &info : lister.describe()) {
        // The command interface is the first; a second interface of the same unit is not another unit.
        if (info.interfaceNumber <= 0)
            units.append(info);
    }
    return units;
}

QStringList pathsWithSerial(const QVector<UnitInfo> &units, const QString &serial)
{
    QStringList paths;
    for (const UnitInfo &unit : units) {
        // An empty serial number matches nothing; otherwise it would pick out the units that
        // report none.
        if (unit.answered() && !serial.isEmpty() && unit.serial() == serial)
            paths << unit.path;
    }
    return paths;
}

DeviceChoice chooseDevice(const QString &wanted)
{
    const QVector<WinHID::DeviceInfo> listed = listedUnits();
    for (const WinHID::DeviceInfo &info : listed) {
        // A path match opens nothing, so a unit in use is chosen here too and the caller finds out
        // on opening it.
        if (info.path == wanted)
            return {info.path, info.productId, QString(), ExitOk};
    }
    QVector<UnitInfo> units;
    QStringList inUse;
    for (const WinHID::DeviceInfo &info : listed) {
        WinHID device;
        CurrentReport report;
        units.append(probeUnit(device, report, info, false));
        if (units.last().problem == QLatin1String("in use"))
            inUse << info.path;
    }
    const QStringList matches = pathsWithSerial(units, wanted);
    // A single match wins even when other units are in use and could not be asked for their serial
    // numbers.
    if (matches.size() == 1) {
        const auto unit = std::find_if(units.cbegin(), units.cend(),
            [&](const UnitInfo &candidate) { return candidate.path == matches.first(); });
        return {matches.first(), unit->productId, QString(), ExitOk};
    }
    if (matches.size() > 1) {
        return {QString(), 0,
            QStringLiteral(
                "More than one Q-PIX has the serial number %1: %2. Name the one to use by its path "
                "with --device.")
                .arg(displayText(wanted), displayText(matches.join(QStringLiteral(", ")))),
            ExitTooMany};
    }
    // Checked only after the matches: a unit in use could not be read, so it may be the wanted
    // one, and saying that none exists could be wrong.
    if (!inUse.isEmpty()) {
        return {QString(), 0,
            QStringLiteral("No free Q-PIX has the serial number %1; another program is using %2.")
                .arg(displayText(wanted), displayText(inUse.join(QStringLiteral(", ")))),
            ExitInUse};
    }
    return {QString(), 0,
        QStringLiteral("No Q-PIX has the path or serial number %1.").arg(displayText(wanted)), ExitNoDevice};
}
