#pragma once

#include "currentreport.h"
#include "devicechannel.h"

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <functional>

class WinHID;

// The version as every front end shows it: major, full stop, minor, no leading zeros.
QString versionText(uint32_t major, uint32_t minor);

// What one unit said of itself in its status report, read once.
struct UnitReport
{
    quint16 productId = 0;
    uint32_t cpuMajor = 0;
    uint32_t cpuMinor = 0;
    uint32_t fpgaMajor = 0;
    uint32_t fpgaMinor = 0;
    // All ten bytes as text, zero bytes kept as U+0000: the window shows the field as the device sent it.
    QString serialField;
    // The same without its zero bytes: what records, lists and labels carry.
    QString serial;

    static UnitReport fromStatus(quint16 productId, const CurrentReport &status);
    QString model() const;
    QString cpuVersion() const { return versionText(cpuMajor, cpuMinor); }
    QString fpgaVersion() const { return versionText(fpgaMajor, fpgaMinor); }
    // The serial number field without its zero bytes.
    static QString cleanSerial(const QString &field);
};

// Why a unit could not be read; each front end renders it in its own words.
Q_DECLARE_METATYPE(UnitReport)

enum class ProbeFailure { None, Gone, PermissionDenied, InUse, NoAnswer };

// The word a list or a station shows for it: "in use", "permission refused", "gone", "no answer".
QString probeFailureWord(ProbeFailure failure);

// The one probe every front end uses. Opens and claims the unit at path on device (by the product id when
// there is no path); on failure detail is the device node for PermissionDenied, the holder for InUse and
// hidapi's words for Gone.
ProbeFailure openUnit(WinHID &device, const QString &path, quint16 productId, QString *detail);
// Asks the opened unit into FU mode when asked to and reads its status report, as one exchange on channel.
// stopped, when given, is asked between the steps; a stop ends it as NoAnswer.
ProbeFailure readUnitStatus(DeviceChannel channel, quint16 productId, bool enterFUMode,
    const std::function<bool()> &stopped, UnitReport *report);
