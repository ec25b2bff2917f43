#include "fx3bootloader.h"

#include "devicelog.h"
#include "fx3image.h"
#include "usbport.h"

#include <libusb.h>

#include <algorithm>

namespace Fx3BootLoader {

namespace {

// The longest chain of hubs USB allows.
constexpr int MaxPortDepth = 7;

QString errorName(int error)
{
    return QString::fromLatin1(libusb_error_name(error));
}

// One look at the bus: a context of its own, let go with everything listed in it.
class BusLook
{
public:
    // The constructor cannot return a failure, so it stores the libusb code in mError. After a
    // failure the count stays 0, and a loop over the devices simply does not run.
    BusLook()
    {
        mError = libusb_init(&mContext);
        if (mError < 0) {
            // A null context tells the destructor that there is nothing to exit.
            mContext = nullptr;
            return;
        }
        const ssize_t count = libusb_get_device_list(mContext, &mList);
        if (count < 0) {
            mError = int(count);
            mList = nullptr;
            return;
        }
        mCount = count;
    }
    ~BusLook()
    {
        // The list goes before the context its devices belong to.
        releaseList();
        if (mContext)
            libusb_exit(mContext);
    }
    // A copy would free the same list and exit the same context a second time.
    BusLook(const BusLook &) = delete;
    BusLook &operator=(const BusLook &) = delete;

    bool ok() const { return mError >= 0; }
    QString error() const { return QStringLiteral("libusb: %1").arg(errorName(mError)); }
    ssize_t count() const { return mCount; }
    libusb_device *at(ssize_t index) const { return mList[index]; }
    // An open handle keeps its own device: the list may go before it.
    void releaseList()
    {
        // The 1 also drops the list's reference on each device, so a device that was not opened
        // must not be used afterwards.
        if (mList)
            libusb_free_device_list(mList, 1);
        // Clearing the pointer makes a second call harmless: load() releases the list early and
        // the destructor calls this again.
        mList = nullptr;
        mCount = 0;
    }

private:
    libusb_context *mContext = nullptr;
    libusb_device **mList = nullptr;
    ssize_t mCount = 0;
    int mError = 0;
};

// A device whose descriptor cannot be read counts as no boot loader, so it is passed over rather
// than failing the search.
bool isBootLoader(libusb_device *device)
{
    libusb_device_descriptor descriptor {};
    return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == VendorId
        && descriptor.idProduct == ProductId;
}

Device describe(libusb_device *device)
{
    const int bus = libusb_get_bus_number(device);
    uint8_t ports[MaxPortDepth] = {};
    const int depth = libusb_get_port_numbers(device, ports, MaxPortDepth);
    QVector<int> chain;
    for (int i = 0; i < depth; ++i)
        chain << ports[i];
    Device described;
    described.path = UsbPort::name(bus, chain);
    described.node = QStringLiteral("/dev/bus/usb/%1/%2")
                         .arg(bus, 3, 10, QLatin1Char('0'))
                         .arg(libusb_get_device_address(device), 3, 10, QLatin1Char('0'));
    return described;
}

// Takes the outcome by value, so the node and the transfer count reached before the failure stay
// in the result.
Outcome failed(Outcome outcome, Failure failure, const QString &message)
{
    outcome.failure = failure;
    outcome.message = message;
    qCDebug(lcDevice, "boot loader: %s", qUtf8Printable(message));
    return outcome;
}

// The 0xA0 request: data for address, or the start at address when there is none.
int loadRequest(libusb_device_handle *handle, quint32 address, unsigned char *data, int length)
{
    // The 32-bit address is split over two 16-bit fields: 0x40013000 travels as wValue 0x3000 and
    // wIndex 0x4001. The length must fit 16 bits too, which MaxTransferBytes ensures.
    return libusb_control_transfer(handle, RequestType, LoadRequest, uint16_t(address & 0xFFFF),
        uint16_t(address >> 16), data, uint16_t(length), TransferTimeoutMs);
}

// Closes the handle on each of load()'s many ways out.
struct Handle
{
    libusb_device_handle *handle = nullptr;
    ~Handle()
    {
        if (handle)
            libusb_close(handle);
    }
};

} // namespace

// error is written only on failure, so a caller that reuses a string must clear it first to tell
// an empty bus from an unusable libusb.
QVector<Device> find(QString *error)
{
    BusLook look;
    if (!look.ok()) {
        if (error)
            *error = look.error();
        qCDebug(lcDevice, "boot loaders not looked for: %s", qUtf8Printable(look.error()));
        return {};
    }
    QVector<Device> found;
    for (ssize_t i = 0; i < look.count(); ++i) {
        if (isBootLoader(look.at(i)))
            found.append(describe(look.at(i)));
    }
    if (!found.isEmpty())
        qCDebug(lcDevice, "boot loaders: %d", int(found.size()));
    return found;
}

// Every section of the image, in transfers the boot loader takes; the outcome's failure says where it ended.
Outcome sendSections(libusb_device_handle *handle, const Fx3Image &parsed,
    const std::function<bool()> &stopRequested, const std::function<void(qint64, qint64)> &progress,
    Outcome outcome)
{
    qint64 total = 0;
    for (const Fx3Image::Section &section : qAsConst(parsed.sections))
        total += section.data.size();
    qint64 sent = 0;
    for (const Fx3Image::Section &section : qAsConst(parsed.sections)) {
        for (int offset = 0; offset < section.data.size(); offset += MaxTransferBytes) {
            if (stopRequested && stopRequested())
                return failed(outcome, Failure::Stopped,
                    QStringLiteral("The load was stopped after %1 transfers.").arg(outcome.transfers));
            const quint32 address = section.address + quint32(offset);
            QByteArray piece = section.data.mid(offset, MaxTransferBytes);
            const int result
                = loadRequest(handle, address, reinterpret_cast<unsigned char *>(piece.data()), piece.size());
            const QString where = QStringLiteral("0x%1").arg(address, 8, 16, QLatin1Char('0'));
            if (result == LIBUSB_ERROR_NO_DEVICE)
                return failed(outcome, Failure::DeviceLost,
                    QStringLiteral(
                        "The device left the bus while its CPU firmware was loaded (%1 of %2 bytes).")
                        .arg(sent)
                        .arg(total));
            if (result < 0)
                return failed(outcome, Failure::TransferFailed,
                    QStringLiteral("The boot loader refused %1 bytes for %2 (%3).")
                        .arg(piece.size())
                        .arg(where, errorName(result)));
            if (result != piece.size())
                return failed(outcome, Failure::TransferFailed,
                    QStringLiteral("The boot loader took only %1 of %2 bytes for %3.")
                        .arg(result)
                        .arg(piece.size())
                        .arg(where));
            ++outcome.transfers;
            sent += piece.size();
            if (progress)
                progress(sent, total);
        }
    }
    return outcome;
}

Outcome load(const QString &path, const QByteArray &image, const std::function<bool()> &stopRequested,
    const std::function<void(qint64, qint64)> &progress)
{
    Outcome outcome;
    Fx3Image parsed;
    QString problem;
    if (!parseFx3Image(image, &parsed, &problem))
        return failed(
            outcome, Failure::InvalidImage, QStringLiteral("The CPU image is invalid: %1.").arg(problem));

    BusLook look;
    if (!look.ok())
        return failed(
            outcome, Failure::OpenFailed, QStringLiteral("USB cannot be used (%1).").arg(look.error()));
    libusb_device *device = nullptr;
    for (ssize_t i = 0; i < look.count() && !device; ++i) {
        if (isBootLoader(look.at(i)) && describe(look.at(i)).path == path)
            device = look.at(i);
    }
    if (!device)
        return failed(outcome, Failure::NotFound, QStringLiteral("No boot loader at %1 any more.").arg(path));
    outcome.node = describe(device).node;
    Handle open;
    const int opened = libusb_open(device, &open.handle);
    look.releaseList();
    if (opened != 0) {
        open.handle = nullptr;
        if (opened == LIBUSB_ERROR_ACCESS)
            return failed(outcome, Failure::PermissionDenied,
                QStringLiteral("Permission to open the boot loader at %1 was refused.").arg(outcome.node));
        if (opened == LIBUSB_ERROR_NO_DEVICE)
            return failed(
                outcome, Failure::NotFound, QStringLiteral("The boot loader at %1 left the bus.").arg(path));
        return failed(outcome, Failure::OpenFailed,
            QStringLiteral("The boot loader at %1 could not be opened (%2).").arg(path, errorName(opened)));
    }
    qCDebug(lcDevice, "boot loader %s: open ok", qUtf8Printable(path));

    outcome = sendSections(open.handle, parsed, stopRequested, progress, outcome);
    if (!outcome.loaded())
        return outcome;
    if (stopRequested && stopRequested())
        return failed(outcome, Failure::Stopped,
            QStringLiteral("The load was stopped after %1 transfers.").arg(outcome.transfers));
    // The firmware may leave the bus before it acknowledges its start; whether it runs shows when it
    // enumerates.
    const int started = loadRequest(open.handle, parsed.entry, nullptr, 0);
    qCDebug(lcDevice, "boot loader %s: %d transfers, start at 0x%08x: %s", qUtf8Printable(path),
        outcome.transfers, parsed.entry, started < 0 ? libusb_error_name(started) : "ok");
    return outcome;
}

} // namespace Fx3BootLoader
