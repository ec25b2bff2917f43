#include "busview.h"

#include <hidapi.h>
#include <libusb.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace QpixTest {

namespace {

QString nodeFolder()
{
    return QString::fromStdString(VirtualQpix::nodeDirectory());
}

QString nodePath(size_t unit)
{
    return nodeFolder() + QStringLiteral("/virtual-qpix-%1-0").arg(unit);
}

QString hidView(size_t units)
{
    QString letters(int(units), QLatin1Char('-'));
    const QRegularExpression name(QStringLiteral("/virtual-qpix-(\\d+)-0$"));
    hid_device_info *devices = hid_enumerate(0x1F6A, 0);
    for (hid_device_info *d = devices; d; d = d->next) {
        const QRegularExpressionMatch match = name.match(QString::fromLocal8Bit(d->path));
        if (match.hasMatch() && match.captured(1).toInt() < int(units))
            letters[match.captured(1).toInt()] = QLatin1Char('Q');
    }
    hid_free_enumeration(devices);
    return letters;
}

QString usbView(size_t units)
{
    QString letters(int(units), QLatin1Char('-'));
    for (const UsbEntry &entry : usbDevices()) {
        const int unit = entry.ports.value(0) - 1;
        if (unit < 0 || unit >= int(units) || entry.bus != 1 || entry.address != unit + 2)
            continue;
        if (entry.vendorId == 0x1F6A)
            letters[unit] = QLatin1Char('Q');
        else if (entry.vendorId == BootVendor && entry.productId == BootProduct)
            letters[unit] = QLatin1Char('B');
    }
    return letters;
}

QString stateView(size_t units)
{
    QString letters;
    for (size_t unit = 0; unit < units; ++unit) {
        const VirtualQpix::State state = VirtualQpix::state(unit);
        letters += QLatin1Char(state.present ? 'Q' : state.bootLoader ? 'B' : '-');
    }
    return letters;
}

// A unit's node counts when its link leads to a file; whatever else the folder holds is stray.
QString nodeView(size_t units, QStringList &stray)
{
    QString letters(int(units), QLatin1Char('-'));
    const QDir folder(nodeFolder());
    QSet<QString> left;
    for (const QString &name :
        folder.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        left.insert(name);
    const QRegularExpression linkName(QStringLiteral("^virtual-qpix-(\\d+)-(\\d+)$"));
    for (const QString &name : QStringList(left.values())) {
        const QRegularExpressionMatch match = linkName.match(name);
        const QString target = QFileInfo(folder.filePath(name)).symLinkTarget();
        if (!match.hasMatch() || target.isEmpty() || !QFile::exists(target))
            continue;
        const int unit = match.captured(1).toInt();
        if (unit >= int(units))
            continue;
        left.remove(name);
        left.remove(QFileInfo(target).fileName());
        if (match.captured(2) == QLatin1String("0"))
            letters[unit] = QLatin1Char('Q');
    }
    stray = left.values();
    stray.sort();
    return letters;
}

QString withoutBootLoaders(QString letters)
{
    return letters.replace(QLatin1Char('B'), QLatin1Char('-'));
}

} // namespace

QDebug operator<<(QDebug debug, const UsbEntry &e)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << Qt::hex << e.vendorId << ':' << e.productId << Qt::dec << " bus " << e.bus << " ports "
                    << e.ports << " address " << e.address;
    return debug;
}

char *toString(const UsbEntry &entry)
{
    QString text;
    QDebug(&text) << entry;
    return qstrdup(qPrintable(text));
}

QList<UsbEntry> usbDevices()
{
    QList<UsbEntry> entries;
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0)
        return entries;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor {};
        libusb_get_device_descriptor(list[i], &descriptor);
        uint8_t ports[8] {};
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        UsbEntry entry {descriptor.idVendor, descriptor.idProduct, libusb_get_bus_number(list[i]), {},
            libusb_get_device_address(list[i])};
        for (int p = 0; p < depth; ++p)
            entry.ports.append(ports[p]);
        entries.append(entry);
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(context);
    return entries;
}

QList<quint16> hidProducts()
{
    QList<quint16> products;
    hid_device_info *devices = hid_enumerate(0x1F6A, 0);
    for (hid_device_info *d = devices; d; d = d->next)
        products.append(d->product_id);
    hid_free_enumeration(devices);
    return products;
}

bool nodeFileExists(size_t unit)
{
    return QFile::exists(nodePath(unit));
}

QByteArray unitPath(size_t unit)
{
    return QFile::encodeName(nodePath(unit));
}

QString nodeTarget(size_t unit)
{
    return QFileInfo(QFile::symLinkTarget(nodePath(unit))).fileName();
}

UsbEntry bootLoaderAt(size_t unit)
{
    return UsbEntry {BootVendor, BootProduct, 1, {int(unit) + 1}, int(unit) + 2};
}

UsbEntry qpixAt(size_t unit, quint16 productId, int bus)
{
    return UsbEntry {0x1F6A, productId, bus, {int(unit) + 1}, int(unit) + 2};
}

VirtualQpix::Config resetFromSettings(const QList<QPair<QByteArray, QByteArray>> &settings)
{
    for (const auto &s : settings)
        qputenv(s.first.constData(), s.second);
    const VirtualQpix::Config config = VirtualQpix::configFromEnvironment();
    VirtualQpix::resetFromEnvironment();
    for (const auto &s : settings)
        qunsetenv(s.first.constData());
    qputenv("QPIX_VIRTUAL_DEVICES", "none");
    return config;
}

QString unitsSeen(size_t units)
{
    const QString usb = usbView(units);
    const QString hid = hidView(units);
    const QString state = stateView(units);
    QStringList stray;
    const QString nodes = nodeView(units, stray);
    if (hid == withoutBootLoaders(usb) && nodes == withoutBootLoaders(usb) && state == usb && stray.isEmpty())
        return usb;
    QString text = QStringLiteral("hid %1 usb %2 nodes %3 state %4").arg(hid, usb, nodes, state);
    if (!stray.isEmpty())
        text += QStringLiteral(" stray ") + stray.join(QLatin1Char(' '));
    return text;
}

} // namespace QpixTest
