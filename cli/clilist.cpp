#include "clilist.h"

#include "cliexitcode.h"
#include "clioutput.h"
#include "displaytext.h"
#include "fx3bootloader.h"
#include "identify.h"
#include "unitfinder.h"
#include "winhid.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

QString modelText(int productId)
{
    // Tested before the cast: -1 as uint32_t would be 4294967295 and would be looked up as if it
    // were an id.
    if (productId < 0)
        return QStringLiteral("unreadable product id");
    const QString name = modelName(uint32_t(productId));
    return name == QLatin1String("unknown") ? QStringLiteral("unknown model") : name;
}

// A device waiting for its CPU firmware: most likely a Q-PIX whose update was interrupted.
const QLatin1String BootLoaderModel("boot loader");
const QLatin1String BootLoaderProduct("CPU boot loader");
const QLatin1String NeedsRepair("needs repair");

// One judgement in two wordings: a short fixed word that scripts can compare, and a sentence for
// the table.
struct Verdict
{
    QString word; // for --json
    QString text;
};

// A boot loader counts only where no device of ours is listed, as a scan finds it.
Verdict verdictOf(const DeviceIdentity &identity, int bootLoaders)
{
    // With one Q-PIX and one boot loader attached, identity.found is true, both boot loader
    // branches are passed over and the verdict is "one Q-PIX".
    if (!identity.found && identity.value == IdentifyNoDevice && bootLoaders == 1)
        return {QStringLiteral("needs repair"),
            QStringLiteral("no Q-PIX, but a device waiting for its CPU firmware: most likely a Q-PIX whose "
                           "update was interrupted; repair it with qpix-cli repair.")};
    if (!identity.found && identity.value == IdentifyNoDevice && bootLoaders > 1)
        return {QStringLiteral("more than one"),
            QStringLiteral(
                "more than one device waiting for its CPU firmware; only one may be plugged in for "
                "a repair.")};
    if (identity.found)
        return {QStringLiteral("one Q-PIX"), QStringLiteral("the one Q-PIX, ready for the other commands.")};
    // IdentifyNoDevice without a boot loader has no case of its own; it leaves through default to
    // "no device" below.
    switch (identity.value) {
    case IdentifyTooMany:
        return {QStringLiteral("more than one"),
            QStringLiteral("more than one device; only one may be connected.")};
    case IdentifyPidUndetermined:
    case IdentifyPidUnrecognized:
        return {QStringLiteral("unknown model"), QStringLiteral("not a Q-PIX model this program knows.")};
    default:
        break;
    }
    return {QStringLiteral("no device"), QStringLiteral("no Q-PIX.")};
}

// A field in its column, and a blank after it even where it is longer: escapes make a device's text long.
QString column(const QString &text, int width)
{
    return text.leftJustified(width - 1) + QLatin1Char(' ');
}

// The answered units whose serial number another unit reports as well.
QVector<bool> sharedSerials(const QVector<UnitInfo> &units)
{
    QVector<bool> shared;
    for (const UnitInfo &unit : units)
        shared.append(unit.answered() && pathsWithSerial(units, unit.serial()).size() > 1);
    return shared;
}

QJsonObject jsonList(const QVector<WinHID::DeviceInfo> &devices, const QVector<UnitInfo> &units,
    const QVector<Fx3BootLoader::Device> &bootLoaders, const Verdict &verdict)
{
    const QVector<bool> shared = sharedSerials(units);
    QJsonArray list;
    for (int i = 0; i < devices.size(); ++i) {
        const WinHID::DeviceInfo &device = devices.at(i);
        const UnitInfo &unit = units.at(i);
        const auto known
            = [&](const QString &text) { return unit.answered() ? QJsonValue(text) : QJsonValue(); };
        list.append(QJsonObject {
            {QStringLiteral("path"), device.path},
            {QStringLiteral("productId"), int(device.productId)},
            {QStringLiteral("product"), device.product},
            {QStringLiteral("model"), modelText(device.productId)},
            {QStringLiteral("serial"), known(unit.serial())},
            {QStringLiteral("serialShared"), shared.at(i)},
            {QStringLiteral("cpu"), known(unit.report.cpuVersion())},
            {QStringLiteral("fpga"), known(unit.report.fpgaVersion())},
            {QStringLiteral("state"), unit.answered() ? QStringLiteral("ready") : unit.problem},
        });
    }
    for (const Fx3BootLoader::Device &loader : bootLoaders) {
        list.append(QJsonObject {
            {QStringLiteral("path"), loader.path},
            {QStringLiteral("productId"), int(Fx3BootLoader::ProductId)},
            {QStringLiteral("product"), BootLoaderProduct},
            {QStringLiteral("model"), BootLoaderModel},
            {QStringLiteral("serial"), QJsonValue()},
            {QStringLiteral("serialShared"), false},
            {QStringLiteral("cpu"), QJsonValue()},
            {QStringLiteral("fpga"), QJsonValue()},
            {QStringLiteral("state"), NeedsRepair},
        });
    }
    return {{QStringLiteral("devices"), list}, {QStringLiteral("identification"), verdict.word}};
}

// What the devices say of themselves goes through the filter: a table row is no place for their escapes.
void textList(QTextStream &out, const QVector<WinHID::DeviceInfo> &devices, const QVector<UnitInfo> &units,
    const QVector<Fx3BootLoader::Device> &bootLoaders)
{
    const QVector<bool> shared = sharedSerials(units);
    QStringList sharedNotes;
    out << "PRODUCT ID  MODEL           PRODUCT                 SERIAL      CPU    FPGA   PATH\n";
    for (int i = 0; i < devices.size(); ++i) {
        const WinHID::DeviceInfo &device = devices.at(i);
        const UnitInfo &unit = units.at(i);
        out << QStringLiteral("0x%1").arg(device.productId, 4, 16, QLatin1Char('0')).leftJustified(12)
            << modelText(device.productId).leftJustified(16) << column(displayText(device.product), 24);
        if (unit.answered()) {
            out << column(displayText(unit.serial()), 12) << unit.report.cpuVersion().leftJustified(7)
                << unit.report.fpgaVersion().leftJustified(7);
        } else {
            out << ("(" + unit.problem + ")").leftJustified(26);
        }
        out << displayText(device.path);
        if (shared.at(i)) {
            out << "  (serial number shared)";
            const QString note
                = QStringLiteral("Serial number %1 is reported by more than one unit (%2): --device takes "
                                 "them only by their paths.")
                      .arg(displayText(unit.serial()),
                          displayText(pathsWithSerial(units, unit.serial()).join(", ")));
            if (!sharedNotes.contains(note))
                sharedNotes << note;
        }
        out << '\n';
    }
    for (const Fx3BootLoader::Device &loader : bootLoaders) {
        out << QStringLiteral("0x%1").arg(Fx3BootLoader::ProductId, 4, 16, QLatin1Char('0')).leftJustified(12)
            << QString(BootLoaderModel).leftJustified(16) << QString(BootLoaderProduct).leftJustified(24)
            << QStringLiteral("(%1)").arg(NeedsRepair).leftJustified(26) << displayText(loader.path) << '\n';
    }
    for (const QString &note : sharedNotes)
        out << note << '\n';
}

} // namespace

int listDevices(bool json, QTextStream &out)
{
    const QVector<WinHID::DeviceInfo> devices = hidDevice.describe();
    // No HID device: reached through libusb, listed after the others and never opened here.
    const QVector<Fx3BootLoader::Device> bootLoaders = Fx3BootLoader::find();
    // Judged exactly as the other commands judge what they find.
    const Verdict verdict = verdictOf(identifyDevice(IdentifyVariant::Monitor), bootLoaders.size());
    // Each Q-PIX is asked for its serial number and versions on a handle of its own, one after the other;
    // one that another program holds is left alone and said to be in use.
    QVector<UnitInfo> units;
    for (const WinHID::DeviceInfo &device : devices) {
        UnitInfo unit;
        // A unit's further interfaces are not asked: its first one answers for it.
        unit.problem
            = device.interfaceNumber > 0 ? QStringLiteral("other interface") : QStringLiteral("not a Q-PIX");
        if (device.interfaceNumber <= 0
            && (device.productId == ModuleTypeHdmi || device.productId == ModuleTypeSdi)) {
            WinHID handle;
            CurrentReport report;
            unit = probeUnit(handle, report, device, false);
        }
        units.append(unit);
    }
    if (json) {
        printJson(out, jsonList(devices, units, bootLoaders, verdict));
        return ExitOk;
    }
    if (devices.isEmpty() && bootLoaders.isEmpty())
        out << "No device with vendor id 0x" << QString::number(WinHID::VendorId, 16) << " is attached.\n";
    else
        textList(out, devices, units, bootLoaders);
    out << "Identification: " << verdict.text << Qt::endl;
    return ExitOk;
}
