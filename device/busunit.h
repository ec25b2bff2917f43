#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>

// One device a look at the bus found: a Q-PIX (or another product of our vendor) through hidapi, or a CPU
// boot loader through libusb.
struct BusUnit
{
    // Where it hangs: "usb:<bus>-<ports>"; for a device whose place cannot be told, its path, so that it
    // still has a place of its own.
    QString port;
    // The hidraw node of a HID device, the port of a boot loader.
    QString path;
    quint16 productId = 0;
    bool bootLoader = false;

    bool operator==(const BusUnit &other) const
    {
        return port == other.port && path == other.path && productId == other.productId
            && bootLoader == other.bootLoader;
    }
    bool operator!=(const BusUnit &other) const { return !(*this == other); }
};
Q_DECLARE_METATYPE(BusUnit)
Q_DECLARE_METATYPE(QVector<BusUnit>)
