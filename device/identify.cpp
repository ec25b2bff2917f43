#include "identify.h"

#include "devicelog.h"
#include "winhid.h"

#include <QDebug>
#include <QStringList>
#include <QStringView>

#include <cctype>

namespace {

const char *const TraceNoDevice = "No Q-PIXs found make sure that it is connected to a USB2.0 port\n\n\r";
const char *const TracePidUndetermined = "Unable to determine product ID\n\r";
const char *const TraceTooMany
    = "You have more than one device connected, only one device may be connected\n\r";
const char *const TracePidUnrecognized = "Unrecognized product ID\n\r";

const QLatin1String ProductField("&pid_");

// The product id from the entry's "&pid_" field; false when the field holds no hexadecimal number.
bool productIdOf(const QString &entry, uint32_t *productId)
{
    const int field = entry.indexOf(ProductField);
    if (field < 0)
        return false;
    int end = field + ProductField.size();
    while (end < entry.size() && isxdigit(entry.at(end).toLatin1()))
        ++end;
    const QStringView digits
        = QStringView(entry).mid(field + ProductField.size(), end - field - ProductField.size());
    bool ok = false;
    const uint value = digits.toUInt(&ok, 16);
    if (!ok || value > 0xFFFF)
        return false;
    *productId = value;
    return true;
}

DeviceIdentity failure(IdentifyVariant variant, IdentifyCode code, const char *trace)
{
    // The monitor variant stays silent about a missing or unrecognized device.
    const bool monitorTraces = code == IdentifyPidUndetermined || code == IdentifyTooMany;
    if (variant == IdentifyVariant::Discovery || monitorTraces)
        qCDebug(lcDevice, "%s", trace);
    // Here value holds a code from 0 to 3, on success a product id, so callers must look at found
    // first.
    return {false, code};
}

} // namespace

DeviceIdentity identifyDevice(IdentifyVariant variant, const std::function<void(uint32_t)> &onFound)
{
    const QStringList entries = hidDevice.enumerate();
    if (entries.isEmpty())
        return failure(variant, IdentifyNoDevice, TraceNoDevice);
    // Entries stand for listed interfaces, so one device showing two of them also counts as too
    // many.
    if (entries.size() > 1)
        return failure(variant, IdentifyTooMany, TraceTooMany);

    uint32_t productId = 0;
    if (!productIdOf(entries.first(), &productId))
        return failure(variant, IdentifyPidUndetermined, TracePidUndetermined);
    if (productId != ModuleTypeHdmi && productId != ModuleTypeSdi)
        return failure(variant, IdentifyPidUnrecognized, TracePidUnrecognized);

    // Runs on the calling thread before the result is returned.
    if (variant == IdentifyVariant::Discovery && onFound)
        onFound(productId);
    return {true, qint32(productId)};
}

QString modelName(uint32_t moduleType)
{
    switch (moduleType) {
    case ModuleTypeHdmi:
        return QStringLiteral("HDMI");
    case ModuleTypeSdi:
        return QStringLiteral("SDI");
    default:
        return QStringLiteral("unknown");
    }
}
