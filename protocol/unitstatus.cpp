#include "unitstatus.h"

#include "commands.h"
#include "identify.h"
#include "winhid.h"

QString versionText(uint32_t major, uint32_t minor)
{
    return QStringLiteral("%1.%2").arg(major).arg(minor);
}

UnitReport UnitReport::fromStatus(quint16 productId, const CurrentReport &status)
{
    UnitReport report;
    report.productId = productId;
    report.cpuMajor = status.fx3Major();
    report.cpuMinor = status.fx3Minor();
    report.fpgaMajor = status.fpgaMajor();
    report.fpgaMinor = status.fpgaMinor();
    // All ten bytes: the QByteArray overload would stop at the first zero byte.
    const QByteArray bytes = status.serialNumber();
    report.serialField = QString::fromUtf8(bytes.constData(), bytes.size());
    report.serial = cleanSerial(report.serialField);
    return report;
}

QString UnitReport::model() const
{
    return modelName(productId);
}

QString UnitReport::cleanSerial(const QString &field)
{
    return QString(field).remove(QChar(0));
}

QString probeFailureWord(ProbeFailure failure)
{
    switch (failure) {
    case ProbeFailure::None:
        break;
    case ProbeFailure::Gone:
        return QStringLiteral("gone");
    case ProbeFailure::PermissionDenied:
        return QStringLiteral("permission refused");
    case ProbeFailure::InUse:
        return QStringLiteral("in use");
    case ProbeFailure::NoAnswer:
        return QStringLiteral("no answer");
    }
    return QString();
}

ProbeFailure openUnit(WinHID &device, const QString &path, quint16 productId, QString *detail)
{
    const int opened = path.isEmpty() ? device.open(WinHID::VendorId, productId) : device.openPath(path);
    if (opened == 0)
        return ProbeFailure::None;
    switch (device.lastOpenFailure()) {
    case WinHID::OpenFailure::PermissionDenied:
        *detail = device.lastOpenPath();
        return ProbeFailure::PermissionDenied;
    case WinHID::OpenFailure::InUse:
        *detail = device.lastOpenHolder();
        return ProbeFailure::InUse;
    default:
        break;
    }
    *detail = device.lastOpenError();
    return ProbeFailure::Gone;
}

ProbeFailure readUnitStatus(DeviceChannel channel, quint16 productId, bool enterFU,
    const std::function<bool()> &stopped, UnitReport *report)
{
    const auto stop = [&] { return stopped && stopped(); };
    if (stop())
        return ProbeFailure::NoAnswer;
    // Whether the unit went into FU mode is judged by the update that needs it, not here.
    if (enterFU)
        enterFUMode(channel);
    if (stop())
        return ProbeFailure::NoAnswer;
    CurrentReport status;
    {
        // Request, answer and its copy form one exchange; no other thread's report may come between them.
        auto lock = channel.device->exclusive();
        if (readCurrentReport(channel, ReportReadBudget) != 0)
            return ProbeFailure::NoAnswer;
        status = *channel.report;
    }
    if (stop())
        return ProbeFailure::NoAnswer;
    *report = UnitReport::fromStatus(productId, status);
    return ProbeFailure::None;
}
