#include "unitprobe.h"

#include "unitstatus.h"

#include <QSet>

UnitInfo probeUnit(WinHID &device, CurrentReport &report, const WinHID::DeviceInfo &info, bool enterFU)
{
    UnitInfo unit;
    unit.path = info.path;
    unit.productId = info.productId;
    unit.product = info.product;
    ProbeFailure failure = openUnit(device, info.path, info.productId, &unit.holder);
    if (failure == ProbeFailure::None) {
        UnitReport answer;
        failure = readUnitStatus(DeviceChannel {&device, &report}, info.productId, enterFU, {}, &answer);
        if (failure != ProbeFailure::None)
            device.close();
        unit.cpuMajor = answer.cpuMajor;
        unit.cpuMinor = answer.cpuMinor;
        unit.fpgaMajor = answer.fpgaMajor;
        unit.fpgaMinor = answer.fpgaMinor;
        unit.serial = answer.serial;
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
        if (unit.answered() && !serial.isEmpty() && unit.serial == serial)
            paths << unit.path;
    }
    return paths;
}
