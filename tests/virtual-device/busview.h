#pragma once

// What a program sees of the virtual bus: hidapi's listing, libusb's, and the node files.

#include "virtualqpix.h"

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QPair>
#include <QString>

#include <cstddef>

namespace QpixTest {

constexpr quint16 BootVendor = 0x04B4;
constexpr quint16 BootProduct = 0x00F3;

struct UsbEntry
{
    quint16 vendorId = 0;
    quint16 productId = 0;
    int bus = 0;
    QList<int> ports;
    int address = 0;
    bool operator==(const UsbEntry &o) const
    {
        return vendorId == o.vendorId && productId == o.productId && bus == o.bus && ports == o.ports
            && address == o.address;
    }
};

QDebug operator<<(QDebug debug, const UsbEntry &e);
char *toString(const UsbEntry &entry);

// A fresh context for each look at the bus, as the product takes one.
QList<UsbEntry> usbDevices();
QList<quint16> hidProducts();
bool nodeFileExists(size_t unit);
// The path hidapi lists for a unit's first interface, for hid_open_path().
QByteArray unitPath(size_t unit);
// The file a unit's listed node links to, named as hidapi's libusb backend names the interface: its port.
QString nodeTarget(size_t unit);
UsbEntry bootLoaderAt(size_t unit);
UsbEntry qpixAt(size_t unit, quint16 productId = 0x15AD, int bus = 1);

// A bus as these environment variables describe it; the variables are gone again afterwards.
VirtualQpix::Config resetFromSettings(const QList<QPair<QByteArray, QByteArray>> &settings);

// Units 0 to units - 1 as every view shows them, one letter a unit: Q a Q-PIX (listed by hidapi and libusb,
// with its node file), B its CPU's boot loader (listed by libusb alone), - neither. Where the views
// disagree, or the node folder holds a file no present unit accounts for, each view's letters instead.
QString unitsSeen(size_t units);

} // namespace QpixTest
