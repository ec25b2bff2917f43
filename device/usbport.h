#pragma once

#include <QString>
#include <QVector>

// Where a device hangs on the USB bus: "usb:<bus>-<port>[.<port>...]", the bus number and the chain of hub
// ports from the root hub down. The place stays when the device re-enumerates as something else (a boot
// loader bringing up its firmware), so it tells that what came up is what was there.
namespace UsbPort {

QString name(int bus, const QVector<int> &ports);

// The port of the USB device behind a hidapi path, symbolic links followed: for a device node, its USB
// device in sysfs (hidraw); otherwise a path of hidapi's libusb backend,
// "<bus>-<ports>:<config>.<interface>". Empty when neither tells.
QString ofHidPath(const QString &path);

// The port of the USB device behind a device node, such as hidraw's; false when path names no device node,
// true with an empty port when the node's device hangs on no port that can be told.
bool ofDeviceNode(const QString &path, QString *port);

// Linux's sysfs: the port of the USB device at or above this folder (one with busnum and devpath); empty
// when none is, or only a root hub.
QString ofSysfsDevice(const QString &directory);

} // namespace UsbPort
