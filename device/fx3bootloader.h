#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

// The ROM boot loader of the Q-PIX's CPU: what a Q-PIX whose flash holds no valid CPU image enumerates as.
// It is no HID device and is reached through libusb, with a fresh context for each look at the bus, since
// libusb without udevd does not see devices come and go within one.
namespace Fx3BootLoader {

constexpr quint16 VendorId = 0x04B4;
constexpr quint16 ProductId = 0x00F3;
// A vendor request to the device, host to device; wValue and wIndex carry the low and high address halves.
constexpr quint8 RequestType = 0x40;
constexpr quint8 LoadRequest = 0xA0;
constexpr int MaxTransferBytes = 4096;
constexpr unsigned TransferTimeoutMs = 1000;

struct Device
{
    QString path; // its USB port, "usb:<bus>-<port>[.<port>...]" (UsbPort::name)
    QString node; // "/dev/bus/usb/<bus>/<address>", the file an account needs access to
};

// Every boot loader on the bus, in libusb's order. Empty also when libusb cannot be used; error then says
// why.
QVector<Device> find(QString *error = nullptr);

enum class Failure {
    None,
    NotFound, // no boot loader at that path (any more)
    PermissionDenied, // this account may not open it
    OpenFailed,
    InvalidImage,
    TransferFailed, // a transfer was refused, timed out or came up short
    DeviceLost, // it left the bus during the load
    Stopped, // asked to stop between two transfers
};

struct Outcome
{
    Failure failure = Failure::None;
    QString message; // what went wrong, for people; empty after a success
    QString node; // of the boot loader, when it was found
    int transfers = 0; // data transfers it took
    bool loaded() const { return failure == Failure::None; }
};

// Loads the FX3 boot image into the RAM of the boot loader at path and starts it at the image's entry.
// A success says only that every piece was taken: whether the firmware runs shows when it enumerates.
// stopRequested is asked before each transfer; progress gets the bytes taken so far and the total.
Outcome load(const QString &path, const QByteArray &image, const std::function<bool()> &stopRequested = {},
    const std::function<void(qint64 loaded, qint64 total)> &progress = {});

} // namespace Fx3BootLoader
