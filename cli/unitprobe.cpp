#include "unitprobe.h"

#include "commands.h"

#include <QSet>

UnitInfo probeUnit(WinHID &device, CurrentReport &report, const WinHID::DeviceInfo &info, bool enterFU)
{
    UnitInfo unit;
    unit.path = info.path;
    unit.productId = info.productId;
    unit.product = info.product;
    if (device.openPath(info.path) != 0) {
        switch (device.lastOpenFailure()) {
        case WinHID::OpenFailure::InUse:
            unit.problem = QStringLiteral("in use");
            unit.holder = device.lastOpenHolder();
            break;
        case WinHID::OpenFailure::PermissionDenied:
            unit.problem = QStringLiteral("permission refused");
            break;
        default:
            unit.problem = QStringLiteral("gone");
            break;
        }
        return unit;
    }
    const DeviceChannel channel {&device, &report};
    if (enterFU)
        enterFUMode(channel);
    if (readCurrentReport(channel, ReportReadBudget) != 0) {
        device.close();
        unit.problem = QStringLiteral("no answer");
        return unit;
    }
    unit.cpuMajor = report.fx3Major();
    unit.cpuMinor = report.fx3Minor();
    unit.fpgaMajor = report.fpgaMajor();
    unit.fpgaMinor = report.fpgaMinor();
    const QByteArray serial = report.serialNumber();
    unit.serial = QString::fromUtf8(serial.constData(), serial.size()).remove(QChar(0));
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
