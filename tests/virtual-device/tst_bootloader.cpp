// The CPU's boot loader of the virtual Q-PIX, driven through libusb's calls as a repair drives it: which
// unit presents itself as the boot loader, what its RAM must hold to run, and its faults.

#include "busview.h"
#include "qpixclient.h"
#include "virtualqpix.h"

#include <libusb.h>

#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define QPIX_TEST_ASAN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QPIX_TEST_ASAN
#endif
#endif

using namespace QpixTest;

namespace {

// The largest data stage of one load request; longer sections are split at this size.
constexpr int MaxPiece = 4096;
// In milliseconds, and longer than a test run, so a started unit stays away until a test shortens
// the delay.
constexpr int AnHour = 3600 * 1000;
// The flash below this address is compared before and after a start, to show that loading into RAM
// leaves it alone.
constexpr quint32 CpuAreaEnd = 0x60000;

// An FX3 firmware boot image written from the format alone, so the model is checked against an encoder of
// its own.
struct Fx3Image
{
    // The word count is the data size divided by four, and the checksum reads four bytes at a
    // time, so data of another length would break both.
    struct Section
    {
        quint32 address = 0;
        Bytes data; // a whole number of words
    };
    std::vector<Section> sections;
    quint32 entry = 0;

    // Writes a four-byte header, then a word count, an address and the data for each section, then
    // a count of zero, the entry and the checksum. Numbers are little-endian. A section of 1200
    // bytes is announced as 300 words.
    Bytes bytes() const
    {
        Bytes out {'C', 'Y', 0x1C, 0xB0};
        const auto word = [&out](quint32 value) {
            for (int i = 0; i < 4; ++i)
                out.push_back(quint8(value >> (8 * i)));
        };
        // The sum of the data words alone, wrapping at 32 bits; counts, addresses and the entry
        // are not part of it.
        quint32 checksum = 0;
        for (const Section &section : sections) {
            word(quint32(section.data.size() / 4));
            word(section.address);
            out.insert(out.end(), section.data.begin(), section.data.end());
            for (size_t i = 0; i < section.data.size(); i += 4)
                checksum += quint32(section.data[i]) | quint32(section.data[i + 1]) << 8
                    | quint32(section.data[i + 2]) << 16 | quint32(section.data[i + 3]) << 24;
        }
        word(0);
        word(entry);
        word(checksum);
        return out;
    }

    // The reverse of bytes(), used on image files so that a test knows which sections to send. It
    // takes the header and the checksum as given and reads neither.
    static Fx3Image parse(const QByteArray &file)
    {
        const auto word
            = [&file](int offset) { return qFromLittleEndian<quint32>(file.constData() + offset); };
        Fx3Image image;
        int offset = 4;
        // An empty or very short file ends the loop at once and gives an image without sections,
        // which the tests rule out before they load it.
        while (offset + 8 <= file.size()) {
            const quint32 words = word(offset);
            const quint32 address = word(offset + 4);
            offset += 8;
            // A count of zero closes the list of sections, and the address beside it is the entry.
            if (words == 0) {
                image.entry = address;
                break;
            }
            image.sections.push_back(
                {address, Bytes(file.begin() + offset, file.begin() + offset + 4 * words)});
            offset += int(4 * words);
        }
        return image;
    }
};

// Three sections, one of several pieces, one in the instruction memory at the bottom of the address space.
Fx3Image smallImage()
{
    Fx3Image image;
    // Split at 4096 bytes, this section takes three requests of 4096, 4096 and 808 bytes; the
    // other two sections fit in one each.
    image.sections.push_back({0x40003000, pattern(9000, 1)});
    image.sections.push_back({0x40030000, pattern(1200, 2)});
    image.sections.push_back({0x00000100, pattern(64, 3)});
    // The entry lies 0x100 bytes into the first section, so it points into loaded data.
    image.entry = 0x40003100;
    return image;
}

// A file that can't be opened reads as empty; callers notice through the checks on what they parse
// from it.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts all lines into one text, so a test can look for an error without knowing its position, and
// a failure message shows the whole list.
QString joined(const std::vector<std::string> &lines)
{
    QStringList list;
    for (const std::string &line : lines)
        list.append(QString::fromStdString(line));
    return list.join(QLatin1Char('\n'));
}

// One boot loader opened through libusb, as a repair opens it.
class Loader
{
public:
    Loader() { libusb_init(&mContext); }
    // The handle belongs to the context, so it is closed first.
    ~Loader()
    {
        close();
        libusb_exit(mContext);
    }
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    // The libusb result of opening the device listed with these ids on this port.
    int open(quint16 vendorId, quint16 productId, int port)
    {
        // At most one handle is held; opening again gives up the old one, even if the new open
        // then fails.
        close();
        libusb_device **list = nullptr;
        const ssize_t count = libusb_get_device_list(mContext, &list);
        // Stays the result when nothing on the list matches, which sets a missing device apart
        // from one that refuses to open.
        int result = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor {};
            uint8_t ports[8] {};
            // Several boot loaders share their ids, so the port picks the unit. A depth of exactly
            // 1 accepts only devices plugged straight into a root port.
            if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == vendorId
                && descriptor.idProduct == productId && libusb_get_port_numbers(list[i], ports, 8) == 1
                && ports[0] == port)
                result = libusb_open(list[i], &mHandle);
        }
        // An open handle keeps its own reference to the device, so it outlives the list.
        if (count >= 0)
            libusb_free_device_list(list, 1);
        return result;
    }
    // Units count from 0 and ports from 1.
    int openBootLoader(size_t unit = 0) { return open(BootVendor, BootProduct, int(unit) + 1); }
    void close()
    {
        if (mHandle)
            libusb_close(mHandle);
        // Cleared so that a further close(), such as the destructor's, does nothing.
        mHandle = nullptr;
    }
    libusb_device_handle *handle() const { return mHandle; }

    // The 32-bit address travels in two 16-bit fields, low half in the value and high half in the
    // index: 0x40003000 becomes value 0x3000 and index 0x4000. The defaults make a vendor request
    // from host to device. Returns the bytes transferred or a negative libusb error.
    int send(
        quint32 address, const quint8 *data, int length, quint8 requestType = 0x40, quint8 request = 0xA0)
    {
        return libusb_control_transfer(mHandle, requestType, request, quint16(address),
            quint16(address >> 16), const_cast<quint8 *>(data), quint16(length), 1000);
    }

    // Tells a test how far a load got and how it ended. A refusal of the third request gives
    // requests 3 and the error as result.
    struct Run
    {
        int requests = 0; // sent, the failed one included
        int result = 0; // of the start, or of the first request that failed
    };

    // Every section in pieces of at most 4096 bytes, then the start at entry; stops at the first failure.
    Run load(const Fx3Image &image, quint32 entry)
    {
        Run run;
        for (const Fx3Image::Section &section : image.sections) {
            for (size_t offset = 0; offset < section.data.size(); offset += MaxPiece) {
                const int length = int(std::min<size_t>(MaxPiece, section.data.size() - offset));
                ++run.requests;
                run.result = send(section.address + quint32(offset), section.data.data() + offset, length);
                // A transfer shorter than asked ends the load too, and result then holds its
                // positive byte count.
                if (run.result != length)
                    return run;
            }
        }
        ++run.requests;
        // A request without data is the start, and its address is the entry. Success is 0, since
        // no bytes are transferred.
        run.result = send(entry, nullptr, 0);
        return run;
    }

private:
    libusb_context *mContext = nullptr;
    libusb_device_handle *mHandle = nullptr;
};

// The common setup: units come up as boot loaders, with the default image file unless the test
// names another. A started unit leaves the bus and stays off it for the length of the delay.
VirtualQpix::Config bootLoaderConfig()
{
    VirtualQpix::Config config;
    config.startAsBootLoader = true;
    config.bootAppearMs = AnHour; // tests let the Q-PIX appear by setting it to 0
    return config;
}

} // namespace

Q_DECLARE_METATYPE(QList<UsbEntry>)

class TestBootLoader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void loadAndStart_data();
    void loadAndStart();
    void plugInDecides_data();
    void plugInDecides();
    void twoBootLoadersOnTheirOwnPorts();
    void repairsOnSeveralThreads();
    void otherRequestsAreStalled_data();
    void otherRequestsAreStalled();
    void openFollowsTheDevice();
    void bootFaultFromEnvironment_data();
    void bootFaultFromEnvironment();
    void preloadedIntoProgramLinkedToLibusb_data();
    void preloadedIntoProgramLinkedToLibusb();

private:
    // Removed with its contents when the test object goes, so the image file in it lasts for all
    // the tests.
    QTemporaryDir mDir;
    QString mSmallImageFile;
};

// Writes the small image once for all tests. The file object closes at the end of the function,
// which flushes the data before a test hands the path to the device model.
void TestBootLoader::initTestCase()
{
    QVERIFY(mDir.isValid());
    mSmallImageFile = mDir.filePath(QStringLiteral("small.img"));
    QFile file(mSmallImageFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const Bytes bytes = smallImage().bytes();
    file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
}

// Qt Test runs this after each data row, also after a failed check has left the test early, so no
// row inherits devices, faults or flash contents from the one before.
void TestBootLoader::cleanup()
{
    VirtualQpix::Config none;
    none.devices = VirtualQpix::DeviceSet::None;
    VirtualQpix::reset(none);
}

void TestBootLoader::cleanupTestCase()
{
    cleanup();
}

void TestBootLoader::loadAndStart_data()
{
    QTest::addColumn<bool>("bundled");
    QTest::addColumn<QString>("change"); // what the loader gets wrong
    QTest::addColumn<QString>("fault"); // QPIX_VIRTUAL_BOOT_FAULT
    QTest::addColumn<int>("requests"); // sent until the start or the first failure
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("error"); // in the boot loader's errors

    // The small image takes 3 + 1 + 1 data requests, then the start.
    QTest::newRow("good image") << false << ""
                                << "" << 6 << 0 << "runs"
                                << "";
    QTest::newRow("bundled image") << true << ""
                                   << "" << -1 << 0 << "runs"
                                   << "";
    QTest::newRow("a section missing") << false << "skip section 1"
                                       << "" << 5 << 0 << "stays"
                                       << "section 1 (1200 bytes at 0x40030000) not loaded";
    QTest::newRow("a byte changed") << false << "change a byte"
                                    << "" << 6 << 0 << "stays"
                                    << "section 0 (9000 bytes at 0x40003000) differs at 0x40004234";
    QTest::newRow("wrong entry") << false << "wrong entry"
                                 << "" << 6 << 0 << "stays"
                                 << "entry 0x40003104 is not the image's entry 0x40003100";
    QTest::newRow("refused request") << false << ""
                                     << "refuse:2" << 2 << int(LIBUSB_ERROR_PIPE) << "stalled"
                                     << "load at 0x40004000 stalled";
    QTest::newRow("refused start") << false << ""
                                   << "refuse:6" << 6 << int(LIBUSB_ERROR_PIPE) << "stalled"
                                   << "start at 0x40003100 stalled";
    QTest::newRow("unplugged at a request") << false << ""
                                            << "unplug:3" << 3 << int(LIBUSB_ERROR_NO_DEVICE) << "unplugged"
                                            << "met the unplug fault";
    QTest::newRow("vanishes") << false << ""
                              << "vanish" << 6 << 0 << "vanishes"
                              << "";
    QTest::newRow("foreign device") << false << ""
                                    << "foreign" << 6 << 0 << "foreign"
                                    << "";
    QTest::newRow("comes up elsewhere") << false << ""
                                        << "elsewhere" << 6 << 0 << "elsewhere"
                                        << "";
}

void TestBootLoader::loadAndStart()
{
    QFETCH(bool, bundled);
    QFETCH(QString, change);
    QFETCH(QString, fault);
    QFETCH(int, requests);
    QFETCH(int, result);
    QFETCH(QString, outcome);
    QFETCH(QString, error);
    const QString imageFile
        = bundled ? QString::fromStdString(VirtualQpix::bundledCpuImageFile()) : mSmallImageFile;
    VirtualQpix::Config config = bootLoaderConfig();
    if (!bundled)
        config.bootImageFile = imageFile.toStdString();
    if (!fault.isEmpty()) {
        qputenv("QPIX_VIRTUAL_BOOT_FAULT", fault.toUtf8());
        config.bootFault = VirtualQpix::configFromEnvironment().bootFault;
        qunsetenv("QPIX_VIRTUAL_BOOT_FAULT");
        QVERIFY(config.bootFault);
    }
    VirtualQpix::reset(config);
    const Fx3Image expected = Fx3Image::parse(readAll(imageFile));
    QVERIFY(!expected.sections.empty());
    Fx3Image sent = expected;
    quint32 entry = expected.entry;
    if (change == QLatin1String("skip section 1"))
        sent.sections.erase(sent.sections.begin() + 1);
    else if (change == QLatin1String("change a byte"))
        sent.sections[0].data[0x1234] ^= 0x01;
    else if (change == QLatin1String("wrong entry"))
        entry += 4;
    const std::vector<quint8> flashBefore = VirtualQpix::readFlash(0, CpuAreaEnd);

    QCOMPARE(usbDevices(), QList<UsbEntry> {bootLoaderAt(0)});
    QVERIFY(hidProducts().isEmpty());
    QVERIFY(!hid_open(0x1F6A, 0x15AD, nullptr));
    QVERIFY(!nodeFileExists(0));
    Loader loader;
    QCOMPARE(loader.openBootLoader(), 0);
    const Loader::Run run = loader.load(sent, entry);
    if (requests > 0)
        QCOMPARE(run.requests, requests);
    QCOMPARE(run.result, result);

    VirtualQpix::State state = VirtualQpix::state();
    const QString errors = joined(state.bootErrors);
    if (error.isEmpty())
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    else
        QVERIFY2(errors.contains(error), qPrintable(errors));
    // Every request is one line of the traffic log, with its address and length.
    int controlLines = 0;
    for (const VirtualQpix::TrafficEntry &entry : VirtualQpix::traffic())
        controlLines += entry.direction == VirtualQpix::TrafficEntry::Control;
    QCOMPARE(controlLines, run.requests);
    QCOMPARE(QString::fromStdString(VirtualQpix::traffic().front().text),
        QStringLiteral("CTRL 0xa0 load address=0x%1 length=%2")
            .arg(sent.sections[0].address, 8, 16, QLatin1Char('0'))
            .arg(std::min<size_t>(MaxPiece, sent.sections[0].data.size())));

    if (outcome == QLatin1String("stays") || outcome == QLatin1String("stalled")) {
        QVERIFY(state.bootLoader);
        QVERIFY(!state.bootStarted);
        QCOMPARE(usbDevices(), QList<UsbEntry> {bootLoaderAt(0)});
        if (outcome == QLatin1String("stays"))
            return;
        // A stall ends only that request: the same handle loads the whole image again and starts it.
        QCOMPARE(loader.load(expected, expected.entry).result, 0);
    } else if (outcome == QLatin1String("unplugged")) {
        QCOMPARE(loader.send(expected.entry, nullptr, 0), int(LIBUSB_ERROR_NO_DEVICE));
        QVERIFY(usbDevices().isEmpty());
        QVERIFY(!VirtualQpix::state().bootLoader);
        VirtualQpix::plug();
        state = VirtualQpix::state();
        QVERIFY(state.bootLoader);
        QCOMPARE(state.bootRamBytes, size_t(0));
        QCOMPARE(usbDevices(), QList<UsbEntry> {bootLoaderAt(0)});
        QCOMPARE(loader.send(expected.entry, nullptr, 0), int(LIBUSB_ERROR_NO_DEVICE));
        QCOMPARE(loader.openBootLoader(), 0);
        QCOMPARE(loader.load(expected, expected.entry).result, 0);
    }

    // Started: the boot loader leaves at once, and its handle with it; what the image brings up comes later.
    state = VirtualQpix::state();
    QVERIFY(state.bootStarted);
    QVERIFY(!state.bootLoader);
    QVERIFY(usbDevices().isEmpty());
    QCOMPARE(loader.send(expected.entry, nullptr, 0), int(LIBUSB_ERROR_NO_DEVICE));
    QVERIFY(hidProducts().isEmpty());
    VirtualQpix::setBootAppearMs(0);
    if (outcome == QLatin1String("vanishes")) {
        QVERIFY(hidProducts().isEmpty());
        QVERIFY(usbDevices().isEmpty());
        QVERIFY(!VirtualQpix::state().present);
        return;
    }
    const quint16 product = outcome == QLatin1String("foreign") ? 0x15AF : 0x15AD;
    // Elsewhere: on the same port of another bus, while the boot loader's port stays empty.
    const int bus = outcome == QLatin1String("elsewhere") ? 2 : 1;
    QCOMPARE(hidProducts(), QList<quint16> {product});
    QCOMPARE(usbDevices(), QList<UsbEntry> {qpixAt(0, product, bus)});
    QVERIFY(nodeFileExists(0));
    QCOMPARE(nodeTarget(0), QStringLiteral("%1-1:1.0").arg(bus));
    QVERIFY(VirtualQpix::readFlash(0, CpuAreaEnd) == flashBefore);
    if (outcome == QLatin1String("foreign"))
        return;
    {
        Client client;
        QVERIFY(client.open(0x15AD));
        QCOMPARE(client.request(CmdReadCurrentReport).echo(), quint8(0x77));
    }
    // Its flash still holds no CPU image: powered on again before an update, it is the boot loader again.
    VirtualQpix::unplug();
    VirtualQpix::plug();
    QVERIFY(VirtualQpix::state().bootLoader);
    QCOMPARE(usbDevices(), QList<UsbEntry> {bootLoaderAt(0)});
}

// Each row gives the flash a history and then names what the unit should be after being plugged
// in. Only damage to the CPU image, or the setting itself, makes it a boot loader.
void TestBootLoader::plugInDecides_data()
{
    QTest::addColumn<bool>("startAsBootLoader");
    QTest::addColumn<QString>("history"); // what the flash went through before the unplug
    QTest::addColumn<bool>("bootLoader");

    QTest::newRow("fresh unit") << false << "" << false;
    QTest::newRow("update cut in the CPU area") << false << "cut" << true;
    QTest::newRow("CPU area erased") << false << "erased" << true;
    QTest::newRow("complete CPU image written") << false << "written" << false;
    QTest::newRow("FPGA area erased") << false << "fpga" << false;
    // Newer CPU firmware erases the 256 KiB block from 0x40000 for the FPGA image: the CPU image's start
    // stays.
    QTest::newRow("FPGA block erased by newer firmware") << false << "fpga-block" << false;
    QTest::newRow("configured as boot loader") << true << "" << true;
}

void TestBootLoader::plugInDecides()
{
    QFETCH(bool, startAsBootLoader);
    QFETCH(QString, history);
    QFETCH(bool, bootLoader);
    VirtualQpix::Config config;
    config.startAsBootLoader = startAsBootLoader;
    // The small image is 10304 bytes as a file, or 41 pages, so a cut at page 3 falls well inside
    // it.
    if (history == QLatin1String("cut"))
        config.unplugAtPage = 3;
    if (history == QLatin1String("fpga-block"))
        config.cpuVersion = {2, 0};
    VirtualQpix::reset(config);
    // Before the history runs, only the setting decides what the unit is.
    QCOMPARE(VirtualQpix::state().bootLoader, startAsBootLoader);
    if (!history.isEmpty()) {
        Client client;
        QVERIFY(client.open(0x15AD));
        QVERIFY(client.enterFUMode());
        // Sector 6 is the first of the FPGA image (with 2.0, the 256 KiB block from 0x40000).
        QCOMPARE(client.erase(history.startsWith(QLatin1String("fpga")) ? 6 : 0), WriteResult);
        QVERIFY(client.waitReady() >= 0);
        // The cut shows as a failed write or poll inside programImage(), so the image must not be
        // reported as complete.
        if (history == QLatin1String("cut"))
            QVERIFY(!client.programImage(0, smallImage().bytes()));
        else if (history == QLatin1String("written"))
            QVERIFY(client.programImage(0, smallImage().bytes()));
    }

    // Both steps run for each row, including the one whose fault has already cut the update short,
    // so all rows face the same decision at power-on.
    VirtualQpix::unplug();
    VirtualQpix::plug();
    const VirtualQpix::State state = VirtualQpix::state();
    QCOMPARE(state.bootLoader, bootLoader);
    // A unit counts as present only while it runs as a Q-PIX; as a boot loader it is on the bus
    // but not present.
    QCOMPARE(state.present, !bootLoader);
    QCOMPARE(hidProducts(), bootLoader ? QList<quint16> {} : QList<quint16> {0x15AD});
    QCOMPARE(nodeFileExists(0), !bootLoader);
    QCOMPARE(usbDevices(), QList<UsbEntry> {bootLoader ? bootLoaderAt(0) : qpixAt(0)});
}

void TestBootLoader::twoBootLoadersOnTheirOwnPorts()
{
    // The whole setup comes from the environment here: two units, both boot loaders, with a fault
    // that applies to unit 0 alone.
    const QList<QPair<QByteArray, QByteArray>> settings {
        {"QPIX_VIRTUAL_DEVICES", "hdmi*2"},
        {"QPIX_VIRTUAL_BOOT_LOADER", "1"},
        {"QPIX_VIRTUAL_BOOT_IMAGE", QFile::encodeName(mSmallImageFile)},
        {"QPIX_VIRTUAL_BOOT_APPEAR_MS", QByteArray::number(AnHour)},
        {"QPIX_VIRTUAL_BOOT_FAULT", "refuse:1"},
        {"QPIX_VIRTUAL_FAULT_UNIT", "0"},
    };
    for (const auto &s : settings)
        qputenv(s.first.constData(), s.second);
    VirtualQpix::resetFromEnvironment();
    // The settings are already taken over, so they can go before the first check, which might
    // leave the test early.
    for (const auto &s : settings)
        qunsetenv(s.first.constData());
    qputenv("QPIX_VIRTUAL_DEVICES", "none");

    QCOMPARE(usbDevices(), (QList<UsbEntry> {bootLoaderAt(0), bootLoaderAt(1)}));
    QVERIFY(hidProducts().isEmpty());
    QVERIFY(!nodeFileExists(0));
    QVERIFY(!nodeFileExists(1));
    // Each boot loader counts its own requests, and only the fault unit's are refused.
    Loader first;
    Loader second;
    QCOMPARE(first.openBootLoader(0), 0);
    QCOMPARE(second.openBootLoader(1), 0);
    // Both loaders send the same image. Unit 0 refuses its first request, which ends that load,
    // while unit 1 takes the image and starts.
    QCOMPARE(first.load(smallImage(), smallImage().entry).result, int(LIBUSB_ERROR_PIPE));
    QCOMPARE(second.load(smallImage(), smallImage().entry).result, 0);
    // A refused request is not counted as a transfer. Unit 1 counts six: five pieces of data and
    // the start.
    QCOMPARE(VirtualQpix::state(0).bootTransfers, quint64(0));
    QCOMPARE(VirtualQpix::state(1).bootTransfers, quint64(6));

    QCOMPARE(usbDevices(), QList<UsbEntry> {bootLoaderAt(0)});
    VirtualQpix::setBootAppearMs(0);
    // Unit 1 is back on its own port as a Q-PIX, while unit 0 still waits in its boot loader.
    QCOMPARE(usbDevices(), (QList<UsbEntry> {bootLoaderAt(0), qpixAt(1)}));
    hid_device_info *devices = hid_enumerate(0x1F6A, 0);
    QVERIFY(devices);
    QCOMPARE(QString::fromWCharArray(devices->serial_number), QStringLiteral("0123456701"));
    QVERIFY(!devices->next);
    hid_free_enumeration(devices);
    QVERIFY(!nodeFileExists(0));
    QVERIFY(nodeFileExists(1));
}

// Loads three units at once, each thread with its own context, handle and result slot, so the
// threads share nothing in the test that needs a lock. The device model behind them is what has to
// cope with the concurrent calls.
void TestBootLoader::repairsOnSeveralThreads()
{
    constexpr int Units = 3;
    VirtualQpix::Config config = bootLoaderConfig();
    config.units = Units;
    VirtualQpix::reset(config);
    const Fx3Image image = Fx3Image::parse(readAll(QString::fromStdString(config.bootImageFile)));
    QVERIFY(!image.sections.empty());

    std::atomic<int> running {Units};
    // The 1 is neither success nor a libusb error, so a slot that a thread never filled fails the
    // check.
    std::vector<int> results(Units, 1);
    std::vector<std::thread> threads;
    for (int unit = 0; unit < Units; ++unit) {
        // The unit number is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, unit] {
            Loader loader;
            results[size_t(unit)] = loader.openBootLoader(size_t(unit));
            if (results[size_t(unit)] == 0)
                results[size_t(unit)] = loader.load(image, image.entry).result;
            // Comes after the result is stored, so the main thread goes on looking at the bus for
            // as long as a load is under way.
            --running;
        });
    }
    // Looks at the bus meanwhile, as a waiting program does.
    while (running > 0)
        usbDevices();
    // All threads are joined before the first check: a failed check returns, and destroying a
    // thread that is still joinable would end the program.
    for (std::thread &thread : threads)
        thread.join();

    for (int unit = 0; unit < Units; ++unit) {
        QCOMPARE(results[size_t(unit)], 0);
        QVERIFY(VirtualQpix::state(size_t(unit)).bootStarted);
    }
    // The delay of an hour keeps the started units from coming back, so an empty bus is the
    // expected sight.
    QVERIFY(usbDevices().isEmpty());
}

// Each row departs in one point from a valid load: the direction, the request, the size or the
// device addressed.
void TestBootLoader::otherRequestsAreStalled_data()
{
    QTest::addColumn<bool>("bootLoader");
    QTest::addColumn<int>("requestType");
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("error");

    QTest::newRow("device to host") << true << 0xC0 << 0xA0 << 16 << "type 0xc0 request 0xa0 stalled";
    QTest::newRow("another vendor request") << true << 0x40 << 0xA1 << 16 << "type 0x40 request 0xa1 stalled";
    QTest::newRow("standard request") << true << 0x00 << 0x09 << 0 << "type 0x00 request 0x09 stalled";
    // One byte more than the largest piece, to test the limit itself.
    QTest::newRow("more than 4096 bytes") << true << 0x40 << 0xA0 << 4097 << "load of 4097 bytes";
    QTest::newRow("to the Q-PIX") << false << 0x40 << 0xA0 << 16 << "the Q-PIX firmware runs";
}

void TestBootLoader::otherRequestsAreStalled()
{
    QFETCH(bool, bootLoader);
    QFETCH(int, requestType);
    QFETCH(int, request);
    QFETCH(int, length);
    QFETCH(QString, error);
    VirtualQpix::Config config = bootLoaderConfig();
    config.startAsBootLoader = bootLoader;
    config.bootImageFile = mSmallImageFile.toStdString();
    VirtualQpix::reset(config);
    Loader loader;
    // With the firmware running, the same unit is found on port 1 under the Q-PIX's ids.
    QCOMPARE(bootLoader ? loader.openBootLoader() : loader.open(0x1F6A, 0x15AD, 1), 0);
    const Bytes data = pattern(size_t(length), 7);

    QCOMPARE(loader.send(0x40003000, data.data(), length, quint8(requestType), quint8(request)),
        int(LIBUSB_ERROR_PIPE));
    const VirtualQpix::State state = VirtualQpix::state();
    // One bad request leaves exactly one error, and below, no bytes in RAM and no counted
    // transfer.
    QCOMPARE(int(state.bootErrors.size()), 1);
    QVERIFY2(QString::fromStdString(state.bootErrors[0]).contains(error), state.bootErrors[0].c_str());
    QCOMPARE(state.bootRamBytes, size_t(0));
    QCOMPARE(state.bootTransfers, quint64(0));
    QVERIFY(QString::fromStdString(VirtualQpix::traffic().back().text).endsWith(QLatin1String("[stalled]")));
    // A stall is no fault of the device: it goes on as it was.
    QCOMPARE(state.bootLoader, bootLoader);
    // A full load afterwards proves that the stalled request left nothing behind that could spoil
    // the image.
    if (bootLoader)
        QCOMPARE(loader.load(smallImage(), smallImage().entry).result, 0);
}

void TestBootLoader::openFollowsTheDevice()
{
    VirtualQpix::reset(bootLoaderConfig());
    libusb_context *context = nullptr;
    QCOMPARE(libusb_init(&context), 0);
    libusb_device **list = nullptr;
    QCOMPARE(libusb_get_device_list(context, &list), ssize_t(1));
    // Takes a reference of its own, since freeing the list drops the one the list held.
    libusb_device *device = libusb_ref_device(list[0]);
    libusb_free_device_list(list, 1);

    // Denial affects opening only: the device stays listed, and the same device object opens once
    // access is given back.
    VirtualQpix::setOpenDenied(true);
    libusb_device_handle *handle = nullptr;
    QCOMPARE(libusb_open(device, &handle), int(LIBUSB_ERROR_ACCESS));
    VirtualQpix::setOpenDenied(false);
    QCOMPARE(libusb_open(device, &handle), 0);
    QCOMPARE(libusb_get_device(handle), device);
    libusb_close(handle);

    // A device listed before an unplug is gone for good, even once its unit is plugged in again.
    VirtualQpix::unplug();
    VirtualQpix::plug();
    QCOMPARE(libusb_open(device, &handle), int(LIBUSB_ERROR_NO_DEVICE));
    // The reference taken above has to be given back before the context is closed.
    libusb_unref_device(device);
    libusb_exit(context);
    // A new listing shows the unit in its usual place, although the device object from before the
    // unplug no longer opens.
    QCOMPARE(usbDevices(), QList<UsbEntry> {bootLoaderAt(0)});
}

void TestBootLoader::bootFaultFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kind"); // -1: no fault
    QTest::addColumn<int>("request");

    QTest::newRow("refuse") << QByteArray("refuse:3") << int(VirtualQpix::BootFault::Refuse) << 3;
    QTest::newRow("unplug") << QByteArray("unplug:0x10") << int(VirtualQpix::BootFault::Unplug) << 16;
    QTest::newRow("vanish") << QByteArray("vanish") << int(VirtualQpix::BootFault::Vanish) << 0;
    QTest::newRow("foreign") << QByteArray("foreign") << int(VirtualQpix::BootFault::Foreign) << 0;
    QTest::newRow("elsewhere") << QByteArray("elsewhere") << int(VirtualQpix::BootFault::Elsewhere) << 0;
    QTest::newRow("request 0") << QByteArray("refuse:0") << -1 << 0;
    QTest::newRow("no count") << QByteArray("unplug") << -1 << 0;
    QTest::newRow("unknown kind") << QByteArray("stall:2") << -1 << 0;
}

void TestBootLoader::bootFaultFromEnvironment()
{
    QFETCH(QByteArray, text);
    QFETCH(int, kind);
    QFETCH(int, request);
    qputenv("QPIX_VIRTUAL_BOOT_FAULT", text);
    const VirtualQpix::Config config = VirtualQpix::configFromEnvironment();
    qunsetenv("QPIX_VIRTUAL_BOOT_FAULT");

    // Text that can't be understood leaves the fault empty instead of choosing one; this check
    // also guards the accesses below.
    QCOMPARE(config.bootFault.has_value(), kind >= 0);
    if (kind < 0)
        return;
    QCOMPARE(int(config.bootFault->kind), kind);
    QCOMPARE(config.bootFault->request, request);
}

void TestBootLoader::preloadedIntoProgramLinkedToLibusb_data()
{
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expected");

    // A load of 4 bytes returns 4 and a start returns 0, even though so small a load is not the
    // whole image.
    QTest::newRow("two boot loaders") << "hdmi*2"
                                      << ""
                                      << "04b4:00f3 usb:1-1 04b4:00f3 usb:1-2 load=4 start=0";
    // The -9 is libusb's pipe error, a stall. It ends only that request, so the start after it is
    // answered.
    QTest::newRow("refused load") << "sdi"
                                  << "refuse:1"
                                  << "04b4:00f3 usb:1-1 load=-9 start=0";
    // The -4 is libusb's error for a missing device; once unplugged, the start fails the same way.
    QTest::newRow("unplugged at the load") << "hdmi"
                                           << "unplug:1"
                                           << "04b4:00f3 usb:1-1 load=-4 start=-4";
}

void TestBootLoader::preloadedIntoProgramLinkedToLibusb()
{
    QFETCH(QString, devices);
    QFETCH(QString, fault);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("traffic.log"));

    // A process of its own is needed, because the dynamic loader reads LD_PRELOAD when a program
    // starts.
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The preloaded library comes first in symbol lookup, so its functions are taken in place of
    // those in the libusb the program is linked to.
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QPIX_VIRTUAL_HID_LIBRARY));
    environment.insert(QStringLiteral("QPIX_VIRTUAL_DEVICES"), devices);
    environment.insert(QStringLiteral("QPIX_VIRTUAL_BOOT_LOADER"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QPIX_VIRTUAL_BOOT_IMAGE"), mSmallImageFile);
    if (!fault.isEmpty())
        environment.insert(QStringLiteral("QPIX_VIRTUAL_BOOT_FAULT"), fault);
    environment.insert(QStringLiteral("QPIX_VIRTUAL_LOG"), logPath);
#ifdef QPIX_TEST_ASAN
    // The probe carries the sanitizer runtime itself, so the preloaded library may come first.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("verify_asan_link_order=0"));
#endif
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(QPIX_PRELOAD_PROBE), {QStringLiteral("libusb")});
    // Also false if the program could not be started, so a wrong path ends the test here.
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitCode(), 0);
    // Line breaks and runs of spaces become single spaces, so output for several devices compares
    // as one line.
    QCOMPARE(QString::fromLatin1(probe.readAllStandardOutput()).simplified(), expected);
    // The other process's requests show in the traffic log.
    const QString log = QString::fromLatin1(readAll(logPath));
    QVERIFY2(log.startsWith(QLatin1String("CTRL 0xa0 load address=0x40003000 length=4")), qPrintable(log));
}

// Runs without a GUI application object, so no display is needed.
QTEST_GUILESS_MAIN(TestBootLoader)
#include "tst_bootloader.moc"
