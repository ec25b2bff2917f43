#pragma once

#include "cliexitcode.h"
#include "currentreport.h"
#include "unitstatus.h"
#include "winhid.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

// The one finder of the command line: the units attached, what each says of itself, and the one unit
// --device names. Each unit is read through a handle of its own; the process's handle is never narrowed.

// What one attached unit says of itself, read through its own handle so that other units are not touched.
struct UnitInfo
{
    QString path;
    quint16 productId = 0;
    QString product;
    // Empty when the unit answered; otherwise why it could not be read: "in use", "permission refused",
    // "no answer".
    QString problem;
    QString holder; // who holds it, when in use and known
    UnitReport report; // when it answered

    bool answered() const { return problem.isEmpty(); }
    const QString &serial() const { return report.serial; }
};

// Opens the unit at info's path on device, asks for its status (entering FU mode first when asked to) and
// leaves it open for the caller; a unit that cannot be opened or does not answer is closed again.
UnitInfo probeUnit(WinHID &device, CurrentReport &report, const WinHID::DeviceInfo &info, bool enterFUMode);

// Every listed interface of our vendor, one per unit (the first interface of a device with several).
QVector<WinHID::DeviceInfo> listedUnits();

// The one unit --device names; the exit status tells why there is none.
struct DeviceChoice
{
    QString path; // empty when none was chosen
    quint16 productId = 0;
    QString problem;
    int exitCode = ExitNoDevice;
};

// --device: a listed path as it is, otherwise the one unit whose serial number it is. Reading serial numbers
// asks each unit for its status, one after the other, on a handle of its own. A serial number that two
// units report names neither: which one a script meant cannot be told.
DeviceChoice chooseDevice(const QString &wanted);

// The paths of the units that answered with this serial number. More than one: the serial number names no
// unit, and --device takes them only by their paths.
QStringList pathsWithSerial(const QVector<UnitInfo> &units, const QString &serial);
