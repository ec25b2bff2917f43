// Where a HID device is on the USB bus, named as the boot loader's place is named: from sysfs above a
// hidraw node, from a path of hidapi's libusb backend, or from the virtual Q-PIX's node links.

#include "fx3bootloader.h"
#include "usbport.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QtTest>

namespace {

// True only when the whole text was accepted; the file is closed, and so flushed, as it goes out
// of scope on return.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

class TestUsbPort : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase();

    void names_data();
    void names();
    void sysfsDevice_data();
    void sysfsDevice();
    void hidPaths_data();
    void hidPaths();
    void virtualNodesFollowTheirDevice();
};

// Runs once after the last test and leaves the virtual bus with no devices on it.
void TestUsbPort::cleanupTestCase()
{
    VirtualQpix::Config none;
    none.devices = VirtualQpix::DeviceSet::None;
    VirtualQpix::reset(none);
}

void TestUsbPort::names_data()
{
    QTest::addColumn<int>("bus");
    QTest::addColumn<QVector<int>>("ports");
    QTest::addColumn<QString>("name");

    QTest::newRow("a root port") << 1 << QVector<int> {3} << "usb:1-3";
    // A dash follows the bus number and dots separate the ports, from the root outwards: bus 12
    // with ports 1, 4, 2 gives "usb:12-1.4.2".
    QTest::newRow("behind two hubs") << 12 << QVector<int> {1, 4, 2} << "usb:12-1.4.2";
}

void TestUsbPort::names()
{
    QFETCH(int, bus);
    QFETCH(QVector<int>, ports);
    QFETCH(QString, name);
    QCOMPARE(UsbPort::name(bus, ports), name);
}

void TestUsbPort::sysfsDevice_data()
{
    // Folders under a fake /sys/devices, each with its busnum and devpath ("-" for none); then where the
    // walk starts and what it finds.
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("port");

    // Three fields split at spaces: folder, busnum, devpath. A root hub has devpath 0.
    const QStringList hub {"usb3 3 0", "usb3/3-1 3 1", "usb3/3-1/3-1.4 3 1.4"};
    // Going up from hidraw2, the first folder with both files is 3-1.4, with bus 3 and devpath
    // 1.4. The walk must end there and not go on to the hub at 3-1.
    QTest::newRow("hidraw behind a hub")
        << hub << "usb3/3-1/3-1.4/3-1.4:1.0/0003:1F6A:15AD.0007/hidraw/hidraw2"
        << "usb:3-1.4";
    QTest::newRow("the hub's own interface") << hub << "usb3/3-1/3-1:1.0"
                                             << "usb:3-1";
    // The nearest device is usb3 itself, whose devpath 0 names no port, so the result is empty.
    QTest::newRow("a root hub only") << hub << "usb3/3-0:1.0" << QString();
    // None of the folders above the start holds the two files, so the walk has to end without a
    // result.
    QTest::newRow("nothing of USB above") << hub << "platform/serial8250/tty/ttyS0" << QString();
    // Both files are there, but the text must be checked as numbers: not "usb:1-x.y" but an empty
    // name.
    QTest::newRow("a devpath that is no port chain")
        << QStringList {"usb1 1 0", "usb1/1-2 1 x.y"} << "usb1/1-2/1-2:1.0" << QString();
    QTest::newRow("a bus number that is none")
        << QStringList {"usb1 1 0", "usb1/1-2 zero 2"} << "usb1/1-2/1-2:1.0" << QString();
}

void TestUsbPort::sysfsDevice()
{
    QFETCH(QStringList, devices);
    QFETCH(QString, start);
    QFETCH(QString, port);

    QTemporaryDir sysfs;
    QVERIFY(sysfs.isValid());
    for (const QString &device : devices) {
        const QStringList fields = device.split(QLatin1Char(' '));
        const QString folder = sysfs.filePath(fields.at(0));
        QVERIFY(QDir().mkpath(folder));
        // Attributes in sysfs end with a newline, so the fake ones do too, and the reader has to
        // cope with it.
        QVERIFY(writeText(folder + QStringLiteral("/busnum"), fields.at(1).toLatin1() + '\n'));
        QVERIFY(writeText(folder + QStringLiteral("/devpath"), fields.at(2).toLatin1() + '\n'));
    }
    const QString from = sysfs.filePath(start);
    // Also creates the folders in between, which have neither file and must be passed over.
    QVERIFY(QDir().mkpath(from));
    QCOMPARE(UsbPort::ofSysfsDevice(from), port);
}

void TestUsbPort::hidPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("port");

    QTest::newRow("hidapi's libusb backend") << "2-1.3:1.0"
                                             << "usb:2-1.3";
    // What follows the colon names the interface and is dropped, so each interface of a device
    // gives the same port.
    QTest::newRow("a second interface") << "1-4:1.1"
                                        << "usb:1-4";
    // This node exists but has no USB device above it; the next row's does not exist at all. Both
    // give an empty name, not an error or the path itself.
    QTest::newRow("a device that is no USB device") << "/dev/null" << QString();
    QTest::newRow("gone") << "/dev/hidraw-that-is-not-there" << QString();
    QTest::newRow("no port in the name") << "/dev/bus" << QString();
    // With no dash there is no port chain, and a bus number alone is not a place.
    QTest::newRow("a bus, no port") << "3:1.0" << QString();
}

void TestUsbPort::hidPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, port);
    QCOMPARE(UsbPort::ofHidPath(path), port);
}

void TestUsbPort::virtualNodesFollowTheirDevice()
{
    // Each unit on its own port; a start that brings the Q-PIX up on another bus moves its node there.
    VirtualQpix::Config config;
    config.units = 3;
    VirtualQpix::reset(config);
    QStringList ports;
    for (const WinHID::DeviceInfo &device : hidDevice.describe())
        ports << UsbPort::ofHidPath(device.path);
    QCOMPARE(ports, (QStringList {"usb:1-1", "usb:1-2", "usb:1-3"}));

    config.units = 1;
    config.startAsBootLoader = true;
    // Elsewhere is what makes the started Q-PIX come up on bus 2, while its boot loader sits on
    // bus 1.
    config.bootFault = VirtualQpix::BootFault {VirtualQpix::BootFault::Elsewhere, 0};
    // No delay before the Q-PIX appears, because describe() is called right after the load without
    // waiting.
    config.bootAppearMs = 0;
    VirtualQpix::reset(config);
    // A unit still in its boot loader is not listed as a HID device; only Fx3BootLoader::find()
    // sees it.
    QVERIFY(hidDevice.describe().isEmpty());
    const QVector<Fx3BootLoader::Device> loaders = Fx3BootLoader::find();
    QCOMPARE(loaders.size(), 1);
    QCOMPARE(loaders.first().path, QStringLiteral("usb:1-1"));
    QFile image(QString::fromStdString(VirtualQpix::bundledCpuImageFile()));
    QVERIFY(image.open(QIODevice::ReadOnly));
    QVERIFY(Fx3BootLoader::load(loaders.first().path, image.readAll()).loaded());

    const QVector<WinHID::DeviceInfo> started = hidDevice.describe();
    QCOMPARE(started.size(), 1);
    // The port must be read afresh after a start: the unit loaded at usb:1-1 is now at usb:2-1.
    QCOMPARE(UsbPort::ofHidPath(started.first().path), QStringLiteral("usb:2-1"));
    // The unit has moved from one list to the other and is not in both.
    QVERIFY(Fx3BootLoader::find().isEmpty());
}

QTEST_GUILESS_MAIN(TestUsbPort)
#include "tst_usbport.moc"
