// The shipped qpix-cli and qpix-updater, unmodified and without any preload, against qpix-usb-gadget through
// the kernel's USB host stack, usbhid, hidraw and Debian's libhidapi-hidraw. Runs in the guest machine of
// scripts/usb-test.sh (QPIX_USB_GUEST=1), as root, with dummy_hcd's controllers; skips anywhere else.
#include "testimages.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <functional>

namespace {

// Generous for a TCG guest on a busy machine: a full update once took 248 s there.
constexpr int GadgetReadyMs = 120000;
constexpr int UpdateMs = 900000;
constexpr int ShortRunMs = 180000;
// How soon a program must have given up on a Q-PIX that left the bus.
constexpr double DeviceLeftBoundS = 10.0;
constexpr int NobodyId = 65534;
constexpr qint64 PageSize = 256;
constexpr qint64 FpgaFlashAddress = 0x60000;
constexpr int FullPagePauseMs = 2;
constexpr int PartialPagePauseMs = 15;
constexpr int HeaderPagePauseMs = 3;

double monotonicSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Empty when `actual` holds `expected` at `offset`; otherwise where the first difference is.
QString compareBytes(const QByteArray &actual, qint64 offset, const QByteArray &expected)
{
    if (actual.size() < offset + expected.size())
        return QStringLiteral("the flash file holds %1 bytes, too few").arg(actual.size());
    for (qint64 i = 0; i < expected.size(); ++i) {
        if (actual.at(int(offset + i)) != expected.at(int(i))) {
            return QStringLiteral("first difference at 0x%1: flash 0x%2, image 0x%3")
                .arg(offset + i, 0, 16)
                .arg(quint8(actual.at(int(offset + i))), 2, 16, QLatin1Char('0'))
                .arg(quint8(expected.at(int(i))), 2, 16, QLatin1Char('0'));
        }
    }
    return QString();
}

// "phases/0/cause": object keys and array indexes; undefined when the path leads nowhere.
QJsonValue valueAt(const QJsonObject &root, const QString &path)
{
    QJsonValue value = root;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        bool isIndex = false;
        const int index = part.toInt(&isIndex);
        if (isIndex && value.isArray() && index < value.toArray().size())
            value = value.toArray().at(index);
        else if (!isIndex && value.isObject() && value.toObject().contains(part))
            value = value.toObject().value(part);
        else
            return QJsonValue(QJsonValue::Undefined);
    }
    return value;
}

// The USB device in sysfs behind a node: a boot loader's /dev/bus/usb/BBB/DDD or a Q-PIX's hidraw node.
QString usbDeviceOf(const QString &node)
{
    QString path = QStringLiteral("/sys/class/hidraw/%1/device").arg(QFileInfo(node).fileName());
    if (node.startsWith(QLatin1String("/dev/bus/usb/"))) {
        struct stat info
        {
        };
        if (::stat(QFile::encodeName(node).constData(), &info) != 0)
            return QString();
        path = QStringLiteral("/sys/dev/char/%1:%2").arg(major(info.st_rdev)).arg(minor(info.st_rdev));
    }
    QString directory = QFileInfo(path).canonicalFilePath();
    while (directory.size() > 1 && !QFile::exists(directory + QStringLiteral("/idVendor")))
        directory = QFileInfo(directory).path();
    return QFile::exists(directory + QStringLiteral("/idVendor")) ? directory : QString();
}

// The product's name for a node's place on the bus, as libusb and sysfs give it: usb:<bus>-<ports>.
QString usbPortOf(const QString &node)
{
    const QString device = usbDeviceOf(node);
    return device.isEmpty() ? QString() : QStringLiteral("usb:") + QFileInfo(device).fileName();
}

int pageCount(qint64 size)
{
    return int((size + PageSize - 1) / PageSize);
}

// The pauses the protocol demands after each page: nothing that talks to a device can be quicker.
int pagePausesMs(qint64 size)
{
    return int(size / PageSize) * FullPagePauseMs + (size % PageSize != 0 ? PartialPagePauseMs : 0);
}

struct Run
{
    int exitCode = -1; // -1 when it did not end by itself in time or ended on a signal
    QString out;
    QString err;
    double endedAt = 0; // monotonic seconds
    double seconds = 0;
    QJsonObject json;

    QString describe() const
    {
        return QStringLiteral("exit %1\n--- stdout ---\n%2\n--- stderr ---\n%3").arg(exitCode).arg(out, err);
    }
};

// A program started in the background, its output in files so that nothing waits on a full pipe.
class Program
{
public:
    Program(const QString &directory, const QString &name)
        : mOut(QStringLiteral("%1/%2.out").arg(directory, name))
        , mErr(QStringLiteral("%1/%2.err").arg(directory, name))
    {
        mProcess.setStandardOutputFile(mOut);
        mProcess.setStandardErrorFile(mErr);
    }
    ~Program()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.kill();
            mProcess.waitForFinished(10000);
        }
    }

    void start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        mProcess.setProcessEnvironment(environment);
        mStartedAt = monotonicSeconds();
        mProcess.start(program, arguments);
    }
    bool running() const { return mProcess.state() != QProcess::NotRunning; }
    QString out() const { return QString::fromUtf8(readAll(mOut)); }
    QString err() const { return QString::fromUtf8(readAll(mErr)); }
    QProcess &process() { return mProcess; }

    Run finish(int ms)
    {
        Run run;
        if (mProcess.waitForFinished(ms))
            run.exitCode = mProcess.exitStatus() == QProcess::NormalExit ? mProcess.exitCode() : -1;
        run.endedAt = monotonicSeconds();
        run.seconds = run.endedAt - mStartedAt;
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.kill();
            mProcess.waitForFinished(10000);
        }
        run.out = QString::fromUtf8(readAll(mOut));
        run.err = QString::fromUtf8(readAll(mErr));
        const QJsonDocument document = QJsonDocument::fromJson(run.out.toUtf8());
        run.json = document.object();
        return run;
    }

private:
    QProcess mProcess;
    QString mOut;
    QString mErr;
    double mStartedAt = 0;
};

// qpix-usb-gadget with its files: status, traffic log, control FIFO, flash of the first device.
class Gadget
{
public:
    explicit Gadget(const QString &directory)
        : mDirectory(directory)
        , mProgram(directory, QStringLiteral("gadget"))
    {
        for (const QString &name : {statusFile(), logFile(), flashFile(), controlFile()})
            QFile::remove(name);
    }
    ~Gadget() { stop(); }

    QString statusFile() const { return mDirectory + QStringLiteral("/gadget.status"); }
    QString logFile() const { return mDirectory + QStringLiteral("/gadget.log"); }
    QString flashFile() const { return mDirectory + QStringLiteral("/gadget-flash.bin"); }
    QString controlFile() const { return mDirectory + QStringLiteral("/gadget.control"); }

    // Empty when every device is plugged in and the host has enumerated it (its hidraw node, or a boot
    // loader's USB node, is known), or with --unplugged when every device waits for a plug; otherwise what
    // went wrong.
    QString start(
        QStringList devices, const QStringList &settings = {}, QStringList options = {}, bool logged = true)
    {
        mDevices = devices.size();
        devices[0] += QStringLiteral(",flash=") + flashFile();
        if (logged)
            options += QStringList {"--log", logFile()};
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &key : environment.keys()) {
            if (key.startsWith(QLatin1String("QPIX_VIRTUAL_")))
                environment.remove(key);
        }
        for (const QString &setting : settings)
            environment.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
        mProgram.start(QStringLiteral(QPIX_USB_GADGET_PATH),
            QStringList {"--status", statusFile(), "--control", controlFile()} + options + devices,
            environment);
        const bool unplugged = options.contains(QStringLiteral("--unplugged"));
        QElapsedTimer waited;
        waited.start();
        while (!waited.hasExpired(GadgetReadyMs)) {
            const QStringList lines = statusLines();
            if (lines.size() == mDevices
                && std::all_of(lines.begin(), lines.end(), [unplugged](const QString &line) {
                       if (unplugged)
                           return line.contains(QLatin1String(" state=unplugged "));
                       return line.contains(QLatin1String(" state=present "))
                           || line.contains(QLatin1String(" state=boot-loader "));
                   }))
                return QString();
            if (!mProgram.running())
                return QStringLiteral("qpix-usb-gadget ended:\n") + output();
            QThread::msleep(20);
        }
        return QStringLiteral("the host did not enumerate every gadget within %1 s:\n%2\n%3")
            .arg(GadgetReadyMs / 1000)
            .arg(statusLines().join(QLatin1Char('\n')), output());
    }

    QStringList statusLines() const
    {
        return QString::fromUtf8(readAll(statusFile())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // A field of a device's status line, e.g. "node" or "since".
    QString status(int device, const QString &key) const
    {
        const QStringList lines = statusLines();
        if (device >= lines.size())
            return QString();
        for (const QString &field : lines.at(device).split(QLatin1Char(' '))) {
            if (field.startsWith(key + QLatin1Char('=')))
                return field.mid(key.size() + 1);
        }
        return QString();
    }

    QString node(int device = 0) const { return status(device, QStringLiteral("node")); }
    // Waits until the device's status line shows `state` (and `product`, when given) with a node other
    // than `oldNode`; empty then, otherwise what the status and the gadget said.
    QString waitFor(int device, const QString &state, const QString &product = QString(),
        const QString &oldNode = QString()) const
    {
        QElapsedTimer waited;
        waited.start();
        while (!waited.hasExpired(GadgetReadyMs)) {
            if (status(device, QStringLiteral("state")) == state
                && (product.isEmpty() || status(device, QStringLiteral("product")) == product)
                && (oldNode.isEmpty() || node(device) != oldNode))
                return QString();
            if (!mProgram.running())
                break;
            QThread::msleep(20);
        }
        return QStringLiteral("no state=%1 %2 within %3 s:\n%4\n%5")
            .arg(state, product)
            .arg(GadgetReadyMs / 1000)
            .arg(statusLines().join(QLatin1Char('\n')), output());
    }
    // Waits until the host has enumerated the device, as the Q-PIX or as the boot loader.
    QString waitForHost(int device) const
    {
        QElapsedTimer waited;
        waited.start();
        while (!waited.hasExpired(GadgetReadyMs)) {
            const QString state = status(device, QStringLiteral("state"));
            if (state == QLatin1String("present") || state == QLatin1String("boot-loader"))
                return QString();
            if (!mProgram.running())
                break;
            QThread::msleep(20);
        }
        return QStringLiteral("device %1 not enumerated within %2 s:\n%3\n%4")
            .arg(device)
            .arg(GadgetReadyMs / 1000)
            .arg(statusLines().join(QLatin1Char('\n')), output());
    }
    // A line for the control FIFO, such as "plug 2" (the UDC bound) or "unplug 2" (unbound).
    bool command(const QString &line) const
    {
        const int fd
            = ::open(QFile::encodeName(controlFile()).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const QByteArray bytes = line.toUtf8() + '\n';
        const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
        ::close(fd);
        return written;
    }
    QString traffic() const { return QString::fromUtf8(readAll(logFile())); }
    // The reports the device received, as the log describes them.
    QStringList commands() const
    {
        QStringList out;
        for (const QByteArray &line : readAll(logFile()).split('\n')) {
            if (line.startsWith("OUT "))
                out.append(QString::fromLatin1(line.left(line.indexOf(" | "))));
        }
        return out;
    }
    // Reads only what the log gained since the last call: the log of a whole update is large.
    bool logGained(const QByteArray &text)
    {
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly) || !file.seek(std::max<qint64>(0, mScanned - text.size())))
            return false;
        const QByteArray gained = file.readAll();
        mScanned = file.pos();
        return gained.contains(text);
    }

    // Ends the gadget (SIGTERM), which takes its gadgets apart and writes the flash file; its output.
    QString stop()
    {
        if (mProgram.running()) {
            mProgram.process().terminate();
            mProgram.finish(60000);
        }
        return output();
    }
    QString output() const { return mProgram.err() + QString::fromUtf8(readAll(mDirectory + "/gadget.out")); }
    // True once the gadget has said `text`.
    bool waitForOutput(const QString &text) const
    {
        QElapsedTimer waited;
        waited.start();
        while (!output().contains(text) && mProgram.running() && !waited.hasExpired(GadgetReadyMs))
            QThread::msleep(20);
        return output().contains(text);
    }
    QByteArray flash() const { return readAll(flashFile()); }

private:
    QString mDirectory;
    Program mProgram;
    int mDevices = 0;
    qint64 mScanned = 0;
};

// One unit of a production line's test: the gadget's DEVICE, and what the unit reports before the station.
struct LineUnit
{
    QString device;
    bool bootLoader;
    QString serialBefore;
};

// The flash file of a gadget's device N, as the library names a station's: FILE.N beside the first one's.
QString lineFlashFile(const Gadget &gadget, int unit)
{
    return unit == 0 ? gadget.flashFile() : QStringLiteral("%1.%2").arg(gadget.flashFile()).arg(unit);
}

// What `qpix-cli station --json` printed: a line per unit as it ended, and the summary at its stop.
struct StationOutput
{
    QList<QJsonObject> units;
    QJsonObject summary;
};

StationOutput stationOutput(const QString &out)
{
    StationOutput output;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        if (object.value(QLatin1String("summary")).toBool())
            output.summary = object;
        else
            output.units << object;
    }
    return output;
}

// A station's lines of one port, in the order its units ended there.
QList<QJsonObject> linesOf(const StationOutput &output, const QString &port)
{
    QList<QJsonObject> lines;
    for (const QJsonObject &line : output.units) {
        if (line.value(QLatin1String("port")).toString() == port)
            lines << line;
    }
    return lines;
}

// The ledger's last word on each number, with the port and the serial number before of its reservation:
// "K1000000 given usb:1-1 0123456789".
QMap<QString, QString> ledgerStates(const QString &path)
{
    QMap<QString, QString> reservations;
    QMap<QString, QString> states;
    for (const QByteArray &line : readAll(path).split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        const QString serial = entry.value(QLatin1String("serial")).toString();
        if (serial.isEmpty())
            continue;
        const QString state = entry.value(QLatin1String("state")).toString();
        if (state == QLatin1String("reserved")) {
            reservations.insert(serial,
                entry.value(QLatin1String("port")).toString() + QLatin1Char(' ')
                    + entry.value(QLatin1String("before")).toString());
        }
        states.insert(serial, state);
    }
    for (auto it = states.begin(); it != states.end(); ++it)
        it.value() += QLatin1Char(' ') + reservations.value(it.key());
    return states;
}

// Polls until `done` holds, for as long as `alive` does, at most `ms`; whether it came to hold.
bool waitUntil(const std::function<bool()> &done, const std::function<bool()> &alive, int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (!alive() || waited.hasExpired(ms))
            return done();
        QThread::msleep(100);
    }
    return true;
}

} // namespace

class TestUsbStack : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void identity_data();
    void identity();
    void fullUpdateFromTheBuiltInImages();
    void deviceLeaves_data();
    void deviceLeaves();
    void permissionRefused();
    void twoQpixs();
    void stationOfFour();
    void udevRule();
    void bootLoaderOnTheBus();
    void bootLoaderStarts_data();
    void bootLoaderStarts();
    void repairAfterInterruptedUpdate();
    void repairRefusedByTheBootLoader();
    void repairLeavesAQpixOnAnotherPortAlone();
    void productionLineProvisionsUnitsAsTheyArePlugged();
    void twoProgramsAtOnce();
    void windowProgramOnlyEnumerates();

private:
    QProcessEnvironment environment() const;
    Run runCli(const QStringList &arguments, int ms = ShortRunMs);
    Run run(const QStringList &command, int ms);
    void record(const QString &text);
    void checkLineUnits(const QList<LineUnit> &units, const QStringList &ports, const StationOutput &output,
        const Gadget &gadget);
    void checkLineLedger(const QString &ledger, const StationOutput &output);
    // Both built-in images byte for byte in each unit's flash.
    void checkLineFlash(const Gadget &gadget, int units);
    void recordLine(const StationOutput &output, double seconds);

    QTemporaryDir mDir;
    QString mWork; // a fresh folder per test function
    QByteArray mCpu;
    QByteArray mFpga;
    QString mSmallCpu;
    QString mSmallFpga;
    int mRuns = 0;
};

void TestUsbStack::initTestCase()
{
    if (qgetenv("QPIX_USB_GUEST") != "1")
        QSKIP("Not in the USB guest: run these through scripts/usb-test.sh (QPIX_USB_GUEST=1)");
    QVERIFY2(::geteuid() == 0, "the USB tests make gadgets in configfs and run as root");
    QVERIFY2(QDir(QStringLiteral("/sys/kernel/config/usb_gadget")).exists(),
        "configfs with libcomposite is missing: load dummy_hcd, libcomposite and usb_f_hid first");
    const QStringList controllers
        = QDir(QStringLiteral("/sys/class/udc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVERIFY2(controllers.size() >= 4,
        qPrintable(QStringLiteral("four device controllers needed (dummy_hcd num=4 or more), found: %1")
                       .arg(controllers.join(QLatin1String(", ")))));
    QVERIFY(mDir.isValid());
    // Other accounts run programs from here too.
    QVERIFY(QFile::setPermissions(mDir.path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
            | QFileDevice::ExeOther | QFileDevice::ReadGroup | QFileDevice::ExeGroup));
    mCpu = readAll(QStringLiteral(QPIX_CPU_IMAGE_FILE));
    mFpga = readAll(QStringLiteral(QPIX_FPGA_IMAGE_FILE));
    QVERIFY2(!mCpu.isEmpty() && !mFpga.isEmpty(), "the built-in images are missing from the build");
    // About four hundred pages: quick, and still a CPU phase and an FPGA phase of many pages each.
    mSmallCpu = mDir.filePath(QStringLiteral("small.img"));
    mSmallFpga = mDir.filePath(QStringLiteral("small.bin"));
    QVERIFY(writeAll(mSmallCpu, TestImages::bootImage(10000)));
    QVERIFY(writeAll(mSmallFpga, TestImages::bitstream(64 * 1024 + 100)));
}

void TestUsbStack::init()
{
    mWork = mDir.filePath(
        QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char('-') + QString::number(++mRuns));
    QVERIFY(QDir().mkpath(mWork));
}

QProcessEnvironment TestUsbStack::environment() const
{
    // Exactly what a user's shell would give: no preload, no virtual device settings.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &key : environment.keys()) {
        if (key.startsWith(QLatin1String("QPIX_")) || key == QLatin1String("LD_PRELOAD"))
            environment.remove(key);
    }
    environment.insert(QStringLiteral("XDG_DATA_HOME"), mDir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

Run TestUsbStack::runCli(const QStringList &arguments, int ms)
{
    return run(QStringList {QStringLiteral(QPIX_CLI_PATH)} + arguments, ms);
}

Run TestUsbStack::run(const QStringList &command, int ms)
{
    Program program(mWork, QStringLiteral("run-%1").arg(++mRuns));
    program.start(command.first(), command.mid(1), environment());
    return program.finish(ms);
}

void TestUsbStack::record(const QString &text)
{
    qInfo().noquote() << text;
    const QByteArray results = qgetenv("QPIX_USB_RESULTS");
    if (results.isEmpty())
        return;
    QFile file(QString::fromLocal8Bit(results) + QStringLiteral("/usb-figures.txt"));
    if (file.open(QIODevice::Append))
        file.write(text.toUtf8() + '\n');
}

void TestUsbStack::identity_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("productId");
    QTest::addColumn<QString>("cpu");
    QTest::addColumn<QString>("fpga");
    QTest::addColumn<QString>("serial");

    // Versions and serial numbers no default has: they can only have come over USB.
    QTest::newRow("HDMI") << "hdmi"
                          << "HDMI" << 0x15AD << "2.3"
                          << "4.5"
                          << "USB0000001";
    QTest::newRow("SDI") << "sdi"
                         << "SDI" << 0x15AE << "1.7"
                         << "1.10"
                         << "USB0000002";
}

void TestUsbStack::identity()
{
    QFETCH(QString, device);
    QFETCH(QString, model);
    QFETCH(int, productId);
    QFETCH(QString, cpu);
    QFETCH(QString, fpga);
    QFETCH(QString, serial);

    Gadget gadget(mWork);
    const QString started = gadget.start({device + ",serial=" + serial},
        {"QPIX_VIRTUAL_CPU_VERSION=" + cpu, "QPIX_VIRTUAL_FPGA_VERSION=" + fpga});
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QString node = gadget.node();
    QVERIFY2(node.startsWith(QLatin1String("/dev/hidraw")), qPrintable(node));

    const Run list = runCli({"list", "--json"});
    QVERIFY2(list.exitCode == 0, qPrintable(list.describe()));
    QCOMPARE(valueAt(list.json, "devices").toArray().size(), 1);
    QCOMPARE(valueAt(list.json, "devices/0/path").toString(), node);
    QCOMPARE(valueAt(list.json, "devices/0/productId").toInt(), productId);
    // The product string is the USB device's own, as hidapi reads it from sysfs.
    QCOMPARE(valueAt(list.json, "devices/0/product").toString(), "Q-PIX " + model);
    QCOMPARE(valueAt(list.json, "devices/0/model").toString(), model);
    QCOMPARE(valueAt(list.json, "devices/0/state").toString(), QStringLiteral("ready"));
    QCOMPARE(valueAt(list.json, "devices/0/serial").toString(), serial);
    QCOMPARE(valueAt(list.json, "devices/0/cpu").toString(), cpu);
    QCOMPARE(valueAt(list.json, "devices/0/fpga").toString(), fpga);
    QCOMPARE(valueAt(list.json, "identification").toString(), QStringLiteral("one Q-PIX"));

    const Run info = runCli({"info", "--json"});
    QVERIFY2(info.exitCode == 0, qPrintable(info.describe()));
    QCOMPARE(valueAt(info.json, "result").toString(), QStringLiteral("ok"));
    QCOMPARE(valueAt(info.json, "model").toString(), model);
    QCOMPARE(valueAt(info.json, "productId").toInt(), productId);
    QCOMPARE(valueAt(info.json, "cpu").toString(), cpu);
    QCOMPARE(valueAt(info.json, "fpga").toString(), fpga);
    QCOMPARE(valueAt(info.json, "serial").toString(), serial);
    QVERIFY2(
        gadget.traffic().contains(QLatin1String("OUT 0x77 readCurrentReport")), qPrintable(gadget.traffic()));
}

void TestUsbStack::fullUpdateFromTheBuiltInImages()
{
    Gadget gadget(mWork);
    // Older than the built-in versions, so the plain update runs. No traffic log: writing it would cost the
    // device time that the figures below should not include.
    const QString started = gadget.start({QStringLiteral("hdmi")},
        {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_FPGA_VERSION=1.8"}, {}, false);
    QVERIFY2(started.isEmpty(), qPrintable(started));

    const Run update = runCli({"update", "--json"}, UpdateMs);
    QVERIFY2(update.exitCode == 0, qPrintable(update.describe()));
    QCOMPARE(valueAt(update.json, "result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(valueAt(update.json, "phases/0/result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(valueAt(update.json, "phases/1/result").toString(), QStringLiteral("succeeded"));
    QVERIFY(update.err.contains(QLatin1String("Update Successful!")));

    const QString summary = gadget.stop();
    const QByteArray flash = gadget.flash();
    const QString cpuDifference = compareBytes(flash, 0, mCpu);
    QVERIFY2(cpuDifference.isEmpty(), qPrintable("CPU image: " + cpuDifference));
    const QString fpgaDifference = compareBytes(flash, FpgaFlashAddress + PageSize, mFpga);
    QVERIFY2(fpgaDifference.isEmpty(), qPrintable("FPGA image: " + fpgaDifference));

    // The figures, for the log: no assertion, the machine's load decides them.
    const QRegularExpressionMatch counts = QRegularExpression(
        QStringLiteral("device 0 \\([^)]*\\): (\\d+) reports received, (\\d+) answers sent([^\\n]*)"))
                                               .match(summary);
    QVERIFY2(counts.hasMatch(), qPrintable(summary));
    const int out = counts.captured(1).toInt();
    const double durationS = valueAt(update.json, "durationMs").toDouble() / 1000.0;
    const double boundS
        = (pagePausesMs(mCpu.size()) + pagePausesMs(mFpga.size()) + HeaderPagePauseMs) / 1000.0;
    // Counted both ways, as the benchmark counts the reports of its bound.
    const int reports = out + counts.captured(2).toInt();
    record(QStringLiteral(
        "full update through the kernel: qpix-cli ran %1 s, the update %2 s; %3 reports written "
        "and %4 answers read (%5 both ways); the protocol's bound %6 s (the pauses after %7 "
        "pages); beyond it %8 ms a report both ways, %9 ms a report written")
               .arg(update.seconds, 0, 'f', 1)
               .arg(durationS, 0, 'f', 1)
               .arg(out)
               .arg(counts.captured(2))
               .arg(reports)
               .arg(boundS, 0, 'f', 3)
               .arg(pageCount(mCpu.size()) + 1 + pageCount(mFpga.size()))
               .arg(reports > 0 ? (durationS - boundS) * 1000.0 / reports : 0.0, 0, 'f', 3)
               .arg(out > 0 ? (durationS - boundS) * 1000.0 / out : 0.0, 0, 'f', 3));
    record(QStringLiteral("full update, the gadget's view:") + counts.captured(3));
}

void TestUsbStack::deviceLeaves_data()
{
    QTest::addColumn<QStringList>("settings"); // of the gadget's model
    QTest::addColumn<QStringList>("options"); // of the gadget
    QTest::addColumn<int>("failedPhase");
    QTest::addColumn<bool>("everyPageWritten");

    const int cpuPages = pageCount(QFileInfo(mSmallCpu).size());
    const int fpgaPages = pageCount(QFileInfo(mSmallFpga).size());
    // Pages count from the first CPU page; the FPGA phase starts with its header page.
    QTest::newRow("in the CPU phase")
        << QStringList {QStringLiteral("QPIX_VIRTUAL_UNPLUG_AT_PAGE=%1").arg(cpuPages / 2)} << QStringList {}
        << 0 << false;
    QTest::newRow("in the FPGA phase")
        << QStringList {QStringLiteral("QPIX_VIRTUAL_UNPLUG_AT_PAGE=%1").arg(cpuPages + 1 + fpgaPages / 2)}
        << QStringList {} << 1 << false;
    QTest::newRow("right after the last page")
        << QStringList {} << QStringList {"--unplug-after-page", QString::number(cpuPages + 1 + fpgaPages)}
        << 1 << true;
}

void TestUsbStack::deviceLeaves()
{
    QFETCH(QStringList, settings);
    QFETCH(QStringList, options);
    QFETCH(int, failedPhase);
    QFETCH(bool, everyPageWritten);

    Gadget gadget(mWork);
    const QString started = gadget.start({QStringLiteral("hdmi")}, settings, options);
    QVERIFY2(started.isEmpty(), qPrintable(started));

    const Run update = runCli({"update", "--json", "--cpu", mSmallCpu, "--fpga", mSmallFpga}, UpdateMs);
    const QString state = gadget.status(0, QStringLiteral("state"));
    const double leftAt = gadget.status(0, QStringLiteral("since")).toDouble();
    QVERIFY2(update.exitCode == 1, qPrintable(update.describe()));
    QVERIFY2(state == QLatin1String("unplugged"),
        qPrintable(gadget.statusLines().join('\n') + '\n' + gadget.output()));
    QCOMPARE(valueAt(update.json, "result").toString(), QStringLiteral("failed"));
    QVERIFY(!update.err.contains(QLatin1String("Update Successful!")));
    for (int phase = 0; phase < 2; ++phase) {
        const QString expected = phase < failedPhase ? "succeeded"
            : phase == failedPhase                   ? "failed"
                                                     : "not run";
        QCOMPARE(valueAt(update.json, QStringLiteral("phases/%1/result").arg(phase)).toString(), expected);
    }
    QCOMPARE(valueAt(update.json, QStringLiteral("phases/%1/cause").arg(failedPhase)).toString(),
        QStringLiteral("device left"));
    // Not a wait that happened to run out: the program learnt of the disconnect from the kernel.
    const double noticedS = update.endedAt - leftAt;
    record(QStringLiteral("device left %1: qpix-cli ended %2 s after the gadget was unbound")
               .arg(QString::fromLatin1(QTest::currentDataTag()))
               .arg(noticedS, 0, 'f', 2));
    QVERIFY2(
        noticedS <= DeviceLeftBoundS, qPrintable(QStringLiteral("%1 s\n").arg(noticedS) + update.describe()));

    // The device left on the page meant, or with every page programmed and still no success: a
    // verification that was never confirmed.
    const QStringList commands = gadget.commands();
    gadget.stop();
    QVERIFY(!commands.isEmpty());
    QVERIFY2(commands.last().contains(QLatin1String("pgmFlashPage")), qPrintable(commands.last()));
    QCOMPARE(commands.last().contains(QLatin1String("[unplugged]")), !everyPageWritten);
    if (everyPageWritten) {
        const QByteArray flash = gadget.flash();
        QVERIFY(compareBytes(flash, 0, readAll(mSmallCpu)).isEmpty());
        QVERIFY(compareBytes(flash, FpgaFlashAddress + PageSize, readAll(mSmallFpga)).isEmpty());
    }
}

void TestUsbStack::permissionRefused()
{
    Gadget gadget(mWork);
    const QString started = gadget.start({QStringLiteral("hdmi")});
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QString node = gadget.node();
    // What the kernel gives a node when no udev rule says otherwise.
    QVERIFY(::chown(QFile::encodeName(node).constData(), 0, 0) == 0);
    QVERIFY(::chmod(QFile::encodeName(node).constData(), 0600) == 0);

    // A byte-for-byte copy where every account may reach it: the build may sit in a folder others cannot
    // enter.
    const QString cli = mDir.filePath(QStringLiteral("qpix-cli"));
    QVERIFY(QFile::exists(cli) || QFile::copy(QStringLiteral(QPIX_CLI_PATH), cli));
    const QStringList nobody {"setpriv", QStringLiteral("--reuid=%1").arg(NobodyId),
        QStringLiteral("--regid=%1").arg(NobodyId), "--clear-groups", "--", cli};
    const Run info = run(nobody + QStringList {"info", "--json"}, ShortRunMs);
    QVERIFY2(info.exitCode == 7, qPrintable(info.describe()));
    QCOMPARE(valueAt(info.json, "result").toString(), QStringLiteral("permission refused"));
    const QString advice = valueAt(info.json, "message").toString();
    QVERIFY2(advice.contains(node), qPrintable(advice));
    QVERIFY2(advice.contains(QLatin1String("69-qpix.rules")), qPrintable(advice));
    QVERIFY2(info.err.contains(advice), qPrintable(info.err));
    QVERIFY2(gadget.commands().isEmpty(), qPrintable(gadget.traffic()));
}

void TestUsbStack::twoQpixs()
{
    Gadget gadget(mWork);
    const QString started = gadget.start({"hdmi,serial=USB0000011", "sdi,serial=USB0000012"});
    QVERIFY2(started.isEmpty(), qPrintable(started));

    const Run info = runCli({"info", "--json"});
    QVERIFY2(info.exitCode == 4, qPrintable(info.describe()));
    QCOMPARE(valueAt(info.json, "result").toString(), QStringLiteral("more than one"));
    QVERIFY2(info.err.contains(QLatin1String("Only one Q-PIX may be connected")), qPrintable(info.err));
    QVERIFY2(gadget.commands().isEmpty(), qPrintable(gadget.traffic()));

    // list asks each unit on its own node: each node answers with its own serial number.
    const Run list = runCli({"list", "--json"});
    QVERIFY2(list.exitCode == 0, qPrintable(list.describe()));
    QCOMPARE(valueAt(list.json, "identification").toString(), QStringLiteral("more than one"));
    QMap<QString, QString> serials;
    for (const QJsonValue &device : valueAt(list.json, "devices").toArray()) {
        const QJsonObject object = device.toObject();
        serials.insert(
            object.value(QLatin1String("path")).toString(), object.value(QLatin1String("serial")).toString());
    }
    const QMap<QString, QString> expected {
        {gadget.node(0), QStringLiteral("USB0000011")}, {gadget.node(1), QStringLiteral("USB0000012")}};
    QCOMPARE(serials, expected);
}

void TestUsbStack::stationOfFour()
{
    // Four units on four controllers, as on a station's hub: every one updated at once, each verified byte
    // for byte in its own flash, and one of them chosen by serial number.
    Gadget gadget(mWork);
    QStringList devices {QStringLiteral("hdmi,serial=USB0000021")};
    for (int unit = 1; unit < 4; ++unit) {
        devices << QStringLiteral("%1,serial=USB000002%2,flash=%3/unit%2.bin")
                       .arg(unit % 2 ? QStringLiteral("sdi") : QStringLiteral("hdmi"))
                       .arg(unit + 1)
                       .arg(mWork);
    }
    const QString started = gadget.start(devices);
    QVERIFY2(started.isEmpty(), qPrintable(started));

    const Run chosen = runCli({"info", "--json", "--device", "USB0000022"});
    QVERIFY2(chosen.exitCode == 0, qPrintable(chosen.describe()));
    QCOMPARE(valueAt(chosen.json, "serial").toString(), QStringLiteral("USB0000022"));
    QCOMPARE(valueAt(chosen.json, "model").toString(), QStringLiteral("SDI"));

    const Run station
        = runCli({"update", "--all", "--json", "--cpu", mSmallCpu, "--fpga", mSmallFpga}, UpdateMs);
    QVERIFY2(station.exitCode == 0, qPrintable(station.describe()));
    const QStringList lines = station.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 5);
    QStringList serials;
    for (int i = 0; i < 4; ++i) {
        const QJsonObject unit = QJsonDocument::fromJson(lines.at(i).toUtf8()).object();
        QCOMPARE(unit.value(QLatin1String("result")).toString(), QStringLiteral("succeeded"));
        serials << unit.value(QLatin1String("serial")).toString();
    }
    serials.sort();
    QCOMPARE(serials, (QStringList {"USB0000021", "USB0000022", "USB0000023", "USB0000024"}));
    QCOMPARE(valueAt(QJsonDocument::fromJson(lines.last().toUtf8()).object(), "succeeded").toInt(), 4);

    gadget.stop();
    const QByteArray cpu = readAll(mSmallCpu);
    const QByteArray fpga = readAll(mSmallFpga);
    for (int unit = 0; unit < 4; ++unit) {
        const QByteArray flash
            = unit == 0 ? gadget.flash() : readAll(QStringLiteral("%1/unit%2.bin").arg(mWork).arg(unit + 1));
        const QString cpuDifference = compareBytes(flash, 0, cpu);
        QVERIFY2(cpuDifference.isEmpty(),
            qPrintable(QStringLiteral("unit %1 CPU: %2").arg(unit).arg(cpuDifference)));
        const QString fpgaDifference = compareBytes(flash, FpgaFlashAddress + PageSize, fpga);
        QVERIFY2(fpgaDifference.isEmpty(),
            qPrintable(QStringLiteral("unit %1 FPGA: %2").arg(unit).arg(fpgaDifference)));
    }
    record(QStringLiteral(
        "station of four through the kernel: qpix-cli update --all ran %1 s for %2 pages a unit")
               .arg(station.seconds, 0, 'f', 1)
               .arg(pageCount(cpu.size()) + 1 + pageCount(fpga.size())));
}

void TestUsbStack::udevRule()
{
    const QByteArray configured = qgetenv("QPIX_USB_UDEV_DIR");
    const QString udevadm
        = (configured.isEmpty() ? QStringLiteral(QPIX_USB_UDEV_DIR) : QString::fromLocal8Bit(configured))
        + QStringLiteral("/udevadm");
    QVERIFY2(QFileInfo(udevadm).isExecutable(),
        qPrintable(
            udevadm + " is missing: run 'bash tests/usb/fetch-udev.sh' on the host before the guest boots"));

    Gadget gadget(mWork);
    const QString started
        = gadget.start({"hdmi,serial=USB0000021", "sdi,serial=USB0000022", "0x15af,serial=USB0000023"});
    QVERIFY2(started.isEmpty(), qPrintable(started));
    // A unit without CPU firmware, as its CPU's boot loader, on a controller of its own.
    const QString bootWork = mWork + QStringLiteral("/boot");
    QVERIFY(QDir().mkpath(bootWork));
    Gadget bootGadget(bootWork);
    const QString bootStarted
        = bootGadget.start({"hdmi,serial=USB0000024"}, {QStringLiteral("QPIX_VIRTUAL_BOOT_LOADER=1")});
    QVERIFY2(bootStarted.isEmpty(), qPrintable(bootStarted));

    // What udev sees of each: the hidraw nodes the programs open, the USB device a repair opens, and the
    // USB device of a unit of another product id.
    struct Checked
    {
        QString name;
        QString sysfs;
        bool tagged; // by the rule
    };
    const QList<Checked> checked {
        {QStringLiteral("HDMI hidraw"), "/sys/class/hidraw/" + QFileInfo(gadget.node(0)).fileName(), true},
        {QStringLiteral("SDI hidraw"), "/sys/class/hidraw/" + QFileInfo(gadget.node(1)).fileName(), true},
        {QStringLiteral("product 0x15af hidraw"), "/sys/class/hidraw/" + QFileInfo(gadget.node(2)).fileName(),
            false},
        {QStringLiteral("boot loader USB device"), usbDeviceOf(bootGadget.node()), true},
        {QStringLiteral("product 0x15af USB device"), usbDeviceOf(gadget.node(2)), false},
    };
    for (const Checked &device : checked)
        QVERIFY2(QFileInfo::exists(device.sysfs), qPrintable(device.name + ": " + device.sysfs));
    QCOMPARE(
        QString::fromLatin1(readAll(checked.at(3).sysfs + "/idProduct")).trimmed(), QStringLiteral("00f3"));

    // The TAGS property of a udevadm test run, and its whole output.
    const auto tags = [&udevadm](const QString &sysfs, QString *output) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(udevadm, {"test", "--action=add", sysfs});
        process.waitForFinished(ShortRunMs);
        *output = QString::fromUtf8(process.readAll());
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("(?:^|\\n)TAGS=([^\\n]*)")).match(*output);
        return match.hasMatch() ? match.captured(1) : QString();
    };
    // udev reads rule files from /run/udev/rules.d as from /etc/udev/rules.d; the guest's /run is its own.
    const QString rulesDir = QStringLiteral("/run/udev/rules.d");
    const QString installed = rulesDir + QStringLiteral("/69-qpix.rules");
    QVERIFY(QDir().mkpath(rulesDir));
    QFile::remove(installed);
    QStringList before;
    QString output;
    for (const Checked &device : checked)
        before.append(tags(device.sysfs, &output));

    QVERIFY(QFile::copy(QStringLiteral(QPIX_UDEV_RULES_FILE), installed));
    QStringList after;
    QStringList outputs;
    for (const Checked &device : checked) {
        after.append(tags(device.sysfs, &output));
        outputs.append(output);
    }
    QFile::remove(installed);

    QVERIFY2(outputs.at(0).contains("Reading rules file: " + installed), qPrintable(outputs.at(0)));
    for (int i = 0; i < checked.size(); ++i) {
        const QString what = checked.at(i).name + QStringLiteral(" (") + checked.at(i).sysfs
            + QStringLiteral("): before ") + before.at(i) + QStringLiteral(", after ") + after.at(i);
        QVERIFY2(!before.at(i).contains(QLatin1String(":uaccess:")),
            qPrintable("tagged before the rule: " + what));
        if (checked.at(i).tagged) {
            QVERIFY2(
                after.at(i).contains(QLatin1String(":uaccess:")), qPrintable(what + '\n' + outputs.at(i)));
        } else {
            // A device of the vendor with another product id is left exactly as it was.
            QVERIFY2(after.at(i) == before.at(i), qPrintable(what + '\n' + outputs.at(i)));
        }
    }
    QStringList figures;
    for (int i = 0; i < checked.size(); ++i)
        figures << checked.at(i).name
                + " TAGS=" + (after.at(i).isEmpty() ? QStringLiteral("(none)") : after.at(i));
    record(QStringLiteral("udev rule: ") + figures.join(QLatin1String(", ")));
}

void TestUsbStack::bootLoaderOnTheBus()
{
    // A unit whose flash holds no CPU image comes up as its CPU's boot loader: the device the host
    // enumerates, and every request but the 0xa0 load stalled before a byte of its data is taken.
    Gadget gadget(mWork);
    const QString started
        = gadget.start({QStringLiteral("hdmi")}, {QStringLiteral("QPIX_VIRTUAL_BOOT_LOADER=1")});
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QCOMPARE(gadget.status(0, QStringLiteral("state")), QStringLiteral("boot-loader"));
    const QString node = gadget.node();
    QVERIFY2(node.startsWith(QLatin1String("/dev/bus/usb/")), qPrintable(node));
    const QString device = usbDeviceOf(node);
    QVERIFY2(!device.isEmpty(), qPrintable(node));
    QCOMPARE(QString::fromLatin1(readAll(device + "/idVendor")).trimmed(), QStringLiteral("04b4"));
    QCOMPARE(QString::fromLatin1(readAll(device + "/idProduct")).trimmed(), QStringLiteral("00f3"));

    const QString helper = QStringLiteral(QPIX_TEST_BOOTLOAD_PATH);
    const Run described = run({helper, "describe"}, ShortRunMs);
    QVERIFY2(described.exitCode == 0, qPrintable(described.describe()));
    QCOMPARE(described.out.trimmed(), QStringLiteral("interface 0 class 0xff endpoints 0"));

    // type, request, data length: no load, each stalled.
    const QList<QStringList> others {
        {"0xc0", "0xa0", "16"}, // the load request's number, reading
        {"0x41", "0xa0", "0"}, // to the interface
        {"0x40", "0xa1", "8"}, // another vendor request, with data
        {"0x20", "0xa0", "0"}, // a class request
    };
    for (const QStringList &other : others) {
        const Run refused
            = run({helper, "request", other.at(0), other.at(1), "0", "0", other.at(2)}, ShortRunMs);
        QVERIFY2(refused.exitCode == 1 && refused.out.contains(QLatin1String("LIBUSB_ERROR_PIPE")),
            qPrintable(other.join(' ') + '\n' + refused.describe()));
    }
    // Still the boot loader, taking a load of the largest size (more than a gadgetfs data stage holds).
    const Run load = run({helper, "request", "0x40", "0xa0", "0x0000", "0x4000", "4096"}, ShortRunMs);
    QVERIFY2(load.exitCode == 0, qPrintable(load.describe() + gadget.output()));
    const QString traffic = gadget.traffic();
    QCOMPARE(traffic.count(QLatin1String("[stalled]")), others.size());
    QVERIFY2(traffic.contains(QLatin1String("CTRL 0xa0 load address=0x40000000 length=4096 |")),
        qPrintable(traffic));
    QCOMPARE(gadget.status(0, QStringLiteral("state")), QStringLiteral("boot-loader"));
}

void TestUsbStack::bootLoaderStarts_data()
{
    QTest::addColumn<QStringList>("settings"); // of the gadget's model, beside QPIX_VIRTUAL_BOOT_LOADER=1
    QTest::addColumn<QStringList>("options"); // of the gadget
    QTest::addColumn<QString>("failure"); // in the helper's last line when a request failed, else empty
    QTest::addColumn<bool>("tryAgain"); // the boot loader is there for a second load
    QTest::addColumn<QString>("state"); // at the end
    QTest::addColumn<QString>("product");

    const QString runs = QStringLiteral("present");
    QTest::newRow("the image runs") << QStringList {} << QStringList {} << QString() << false << runs
                                    << "0x15ad";
    QTest::newRow("a request refused") << QStringList {"QPIX_VIRTUAL_BOOT_FAULT=refuse:3"} << QStringList {}
                                       << "LIBUSB_ERROR_PIPE" << true << runs << "0x15ad";
    QTest::newRow("unplugged at a request")
        << QStringList {"QPIX_VIRTUAL_BOOT_FAULT=unplug:3"} << QStringList {"--replug-ms", "300"}
        << "LIBUSB_ERROR_" << true << runs << "0x15ad";
    QTest::newRow("another image expected") << QStringList {"QPIX_VIRTUAL_BOOT_IMAGE=" + mSmallCpu}
                                            << QStringList {} << QString() << false << "boot-loader"
                                            << "0x15ad";
    QTest::newRow("nothing comes up") << QStringList {"QPIX_VIRTUAL_BOOT_FAULT=vanish"} << QStringList {}
                                      << QString() << false << "unplugged"
                                      << "0x15ad";
    QTest::newRow("a foreign device comes up") << QStringList {"QPIX_VIRTUAL_BOOT_FAULT=foreign"}
                                               << QStringList {} << QString() << false << runs << "0x15af";
}

void TestUsbStack::bootLoaderStarts()
{
    QFETCH(QStringList, settings);
    QFETCH(QStringList, options);
    QFETCH(QString, failure);
    QFETCH(bool, tryAgain);
    QFETCH(QString, state);
    QFETCH(QString, product);

    // The bundled CPU image loaded section by section through Debian's libusb, then started.
    Gadget gadget(mWork);
    const QString started = gadget.start({QStringLiteral("hdmi,serial=USB0000031")},
        QStringList {"QPIX_VIRTUAL_BOOT_LOADER=1"} + settings, options);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QString bootNode = gadget.node();
    const QStringList load {
        QStringLiteral(QPIX_TEST_BOOTLOAD_PATH), "load", QStringLiteral(QPIX_CPU_IMAGE_FILE)};
    const Run first = run(load, ShortRunMs);
    QVERIFY2(first.exitCode == (failure.isEmpty() ? 0 : 1), qPrintable(first.describe() + gadget.output()));
    if (!failure.isEmpty()) {
        const QStringList lines = first.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.last().contains(failure), qPrintable(first.describe()));
    }
    if (tryAgain) {
        // Stalled, it stays; unplugged, it comes back after the pause, afresh, with empty RAM.
        const QString back = gadget.waitFor(
            0, QStringLiteral("boot-loader"), QString(), options.isEmpty() ? QString() : bootNode);
        QVERIFY2(back.isEmpty(), qPrintable(back));
        const Run second = run(load, ShortRunMs);
        QVERIFY2(second.exitCode == 0, qPrintable(second.describe() + gadget.output()));
    }
    const QString ended
        = gadget.waitFor(0, state, product, state == QLatin1String("boot-loader") ? QString() : bootNode);
    QVERIFY2(ended.isEmpty(), qPrintable(ended));

    if (state == QLatin1String("present") && product == QLatin1String("0x15ad")) {
        // The Q-PIX of the same unit, its flash as it was.
        const Run info = runCli({"info", "--json"});
        QVERIFY2(info.exitCode == 0, qPrintable(info.describe()));
        QCOMPARE(valueAt(info.json, "serial").toString(), QStringLiteral("USB0000031"));
    } else if (product == QLatin1String("0x15af")) {
        const Run list = runCli({"list", "--json"});
        QCOMPARE(valueAt(list.json, "devices/0/model").toString(), QStringLiteral("unknown model"));
    } else if (state == QLatin1String("boot-loader")) {
        QVERIFY2(gadget.waitForOutput(QStringLiteral("did not start")), qPrintable(gadget.output()));
        QCOMPARE(gadget.status(0, QStringLiteral("state")), state);
    } else {
        QVERIFY2(gadget.output().contains(QLatin1String("vanished")), qPrintable(gadget.output()));
        const Run list = runCli({"list", "--json"});
        QCOMPARE(valueAt(list.json, "devices").toArray().size(), 0);
    }
}

void TestUsbStack::repairAfterInterruptedUpdate()
{
    // An update cut off in its CPU phase leaves the flash without a CPU image: plugged in again, the unit is
    // its CPU's boot loader, which list says needs repair; repair loads the built-in CPU image into it
    // through libusb, starts it, and updates both firmwares through the Q-PIX that comes up.
    Gadget gadget(mWork);
    const int cutAfterPage = pageCount(mCpu.size()) / 3;
    const QString started = gadget.start({QStringLiteral("hdmi,serial=USB0000041")},
        {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_FPGA_VERSION=1.8"},
        {"--unplug-after-page", QString::number(cutAfterPage), "--replug-ms", "500"}, false);
    QVERIFY2(started.isEmpty(), qPrintable(started));

    const Run update = runCli({"update", "--json"}, UpdateMs);
    QVERIFY2(update.exitCode == 1, qPrintable(update.describe()));
    QCOMPARE(valueAt(update.json, "phases/0/result").toString(), QStringLiteral("failed"));
    QCOMPARE(valueAt(update.json, "phases/0/cause").toString(), QStringLiteral("device left"));
    const QString back = gadget.waitFor(0, QStringLiteral("boot-loader"));
    QVERIFY2(back.isEmpty(), qPrintable(back));
    const double bootLoaderAt = gadget.status(0, QStringLiteral("since")).toDouble();
    // The product names a boot loader by its place on the bus, as libusb gives it: usb:<bus>-<ports>.
    const QString bootPath = QStringLiteral("usb:") + QFileInfo(usbDeviceOf(gadget.node())).fileName();

    const Run list = runCli({"list", "--json"});
    QVERIFY2(list.exitCode == 0, qPrintable(list.describe()));
    QCOMPARE(valueAt(list.json, "identification").toString(), QStringLiteral("needs repair"));
    QCOMPARE(valueAt(list.json, "devices").toArray().size(), 1);
    QCOMPARE(valueAt(list.json, "devices/0/model").toString(), QStringLiteral("boot loader"));
    QCOMPARE(valueAt(list.json, "devices/0/state").toString(), QStringLiteral("needs repair"));
    QCOMPARE(valueAt(list.json, "devices/0/productId").toInt(), 0xF3);
    QCOMPARE(valueAt(list.json, "devices/0/path").toString(), bootPath);

    const Run repair = runCli({"repair", "--yes", "--json"}, UpdateMs);
    QVERIFY2(repair.exitCode == 0, qPrintable(repair.describe() + gadget.output()));
    QCOMPARE(valueAt(repair.json, "result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(valueAt(repair.json, "kind").toString(), QStringLiteral("repair"));
    QCOMPARE(valueAt(repair.json, "bootLoader/result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(valueAt(repair.json, "bootLoader/path").toString(), bootPath);
    QCOMPARE(valueAt(repair.json, "serial").toString(), QStringLiteral("USB0000041"));
    QCOMPARE(valueAt(repair.json, "phases/0/result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(valueAt(repair.json, "phases/1/result").toString(), QStringLiteral("succeeded"));
    QVERIFY2(repair.err.contains(QLatin1String("Power-cycle")), qPrintable(repair.err));
    QCOMPARE(gadget.status(0, QStringLiteral("state")), QStringLiteral("present"));
    // The Q-PIX it repaired is the one on the boot loader's port.
    QCOMPARE(QStringLiteral("usb:") + QFileInfo(usbDeviceOf(gadget.node())).fileName(), bootPath);

    const QString summary = gadget.stop();
    const QByteArray flash = gadget.flash();
    const QString cpuDifference = compareBytes(flash, 0, mCpu);
    QVERIFY2(cpuDifference.isEmpty(), qPrintable("CPU image: " + cpuDifference));
    const QString fpgaDifference = compareBytes(flash, FpgaFlashAddress + PageSize, mFpga);
    QVERIFY2(fpgaDifference.isEmpty(), qPrintable("FPGA image: " + fpgaDifference));
    // Every request the repair made was a load the boot loader took, then one start.
    const QRegularExpressionMatch requests = QRegularExpression(
        QStringLiteral("as the boot loader (\\d+) control requests, 0 stalled, 1 start requests"))
                                                 .match(summary);
    QVERIFY2(requests.hasMatch(), qPrintable(summary));
    record(QStringLiteral(
        "repair through the kernel: the update cut off after CPU page %1 ended after %2 s; the "
        "boot loader was enumerated %3 s after that; qpix-cli repair ran %4 s (%5 requests "
        "to the boot loader, the repair's own duration %6 s)")
               .arg(cutAfterPage)
               .arg(update.seconds, 0, 'f', 1)
               .arg(bootLoaderAt - update.endedAt, 0, 'f', 1)
               .arg(repair.seconds, 0, 'f', 1)
               .arg(requests.captured(1))
               .arg(valueAt(repair.json, "durationMs").toDouble() / 1000.0, 0, 'f', 1));
}

void TestUsbStack::repairRefusedByTheBootLoader()
{
    // A transfer the boot loader stalls ends the repair there: a failure that says so, and nothing sent to
    // a Q-PIX or started.
    Gadget gadget(mWork);
    const QString started = gadget.start({QStringLiteral("hdmi")},
        {QStringLiteral("QPIX_VIRTUAL_BOOT_LOADER=1"), QStringLiteral("QPIX_VIRTUAL_BOOT_FAULT=refuse:4")});
    QVERIFY2(started.isEmpty(), qPrintable(started));

    const Run repair = runCli({"repair", "--yes", "--json"}, ShortRunMs);
    QVERIFY2(repair.exitCode == 1, qPrintable(repair.describe()));
    QCOMPARE(valueAt(repair.json, "result").toString(), QStringLiteral("failed"));
    QCOMPARE(valueAt(repair.json, "bootLoader/result").toString(), QStringLiteral("failed"));
    QCOMPARE(valueAt(repair.json, "bootLoader/cause").toString(), QStringLiteral("load refused"));
    const QString message = valueAt(repair.json, "message").toString();
    QVERIFY2(message.contains(QLatin1String("could not be loaded")), qPrintable(message));
    QVERIFY2(repair.err.contains(message), qPrintable(repair.err));
    QCOMPARE(valueAt(repair.json, "phases/0/result").toString(), QStringLiteral("not run"));

    const QStringList requests = gadget.traffic().split(QLatin1Char('\n')).filter(QStringLiteral("CTRL "));
    QCOMPARE(requests.size(), 4);
    QVERIFY2(requests.last().contains(QLatin1String("[stalled]")), qPrintable(requests.last()));
    QVERIFY2(gadget.commands().isEmpty(), qPrintable(gadget.traffic()));
    QCOMPARE(gadget.status(0, QStringLiteral("state")), QStringLiteral("boot-loader"));
}

void TestUsbStack::repairLeavesAQpixOnAnotherPortAlone()
{
    // The started firmware comes up on another controller, so on another bus and port: the repair refuses
    // that Q-PIX with not one report sent, and it runs there untouched.
    Gadget gadget(mWork);
    const QString started = gadget.start({QStringLiteral("hdmi,serial=USB0000051")},
        {QStringLiteral("QPIX_VIRTUAL_BOOT_LOADER=1"), QStringLiteral("QPIX_VIRTUAL_BOOT_FAULT=elsewhere")});
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QString bootNode = gadget.node();
    const QString bootController = gadget.status(0, QStringLiteral("controller"));
    const QString bootPath = QStringLiteral("usb:") + QFileInfo(usbDeviceOf(bootNode)).fileName();

    const Run repair = runCli({"repair", "--yes", "--json"}, ShortRunMs);
    QVERIFY2(repair.exitCode == 1, qPrintable(repair.describe() + gadget.output()));
    QCOMPARE(valueAt(repair.json, "result").toString(), QStringLiteral("failed"));
    QCOMPARE(valueAt(repair.json, "bootLoader/path").toString(), bootPath);
    const QString message = valueAt(repair.json, "message").toString();
    QVERIFY2(message.contains(QLatin1String("appeared on another USB port than the one being repaired"))
            && message.contains(QStringLiteral("the repaired device is at %1.").arg(bootPath)),
        qPrintable(message));
    QCOMPARE(valueAt(repair.json, "phases/0/result").toString(), QStringLiteral("not run"));

    const QString up = gadget.waitFor(0, QStringLiteral("present"), QStringLiteral("0x15ad"), bootNode);
    QVERIFY2(up.isEmpty(), qPrintable(up));
    QVERIFY2(gadget.status(0, QStringLiteral("controller")) != bootController,
        qPrintable(gadget.statusLines().join(QLatin1Char('\n'))));
    QVERIFY2(message.contains(QStringLiteral("appeared at usb:")
                 + QFileInfo(usbDeviceOf(gadget.node())).fileName() + QLatin1Char(',')),
        qPrintable(message));
    QVERIFY2(gadget.commands().isEmpty(), qPrintable(gadget.traffic()));
    // A Q-PIX in working order, only in the wrong place.
    const Run info = runCli({"info", "--json"});
    QVERIFY2(info.exitCode == 0, qPrintable(info.describe()));
    QCOMPARE(valueAt(info.json, "serial").toString(), QStringLiteral("USB0000051"));
}

void TestUsbStack::productionLineProvisionsUnitsAsTheyArePlugged()
{
    // A line's hub: two Q-PIXs without a valid serial number and two blank boards, which come up as their
    // CPU's boot loader, plugged in one after another on four controllers while the station runs. Each ends
    // done with both built-in images in its own flash and a number of its own; the first, plugged in again
    // once it is done, is provisioned again and keeps its number.
    const QList<LineUnit> units {
        {QStringLiteral("hdmi"), false, QStringLiteral("0123456789")},
        {QStringLiteral("hdmi,boot-loader"), true, QStringLiteral("0123456789")},
        // One digit short of a valid number.
        {QStringLiteral("sdi,serial=00K123456"), false, QStringLiteral("00K123456")},
        {QStringLiteral("sdi,boot-loader"), true, QStringLiteral("0123456789")},
    };
    Gadget gadget(mWork);
    QStringList devices;
    for (int unit = 0; unit < units.size(); ++unit) {
        devices << units.at(unit).device + QStringLiteral(",udc=dummy_udc.%1").arg(unit)
                + (unit == 0 ? QString() : QStringLiteral(",flash=") + lineFlashFile(gadget, unit));
    }
    // Older than the built-in versions, so that every Q-PIX is updated.
    const QString started
        = gadget.start(devices, {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_FPGA_VERSION=1.8"},
            {QStringLiteral("--unplugged")}, false);
    QVERIFY2(started.isEmpty(), qPrintable(started));

    // Kept with the results, for a look after the guest has gone.
    const QByteArray results = qgetenv("QPIX_USB_RESULTS");
    const QString ledger = (results.isEmpty() ? mWork : QString::fromLocal8Bit(results))
        + QStringLiteral("/station-ledger.jsonl");
    QFile::remove(ledger);
    Program station(mWork, QStringLiteral("station"));
    station.start(QStringLiteral(QPIX_CLI_PATH),
        {"station", "--serials", "K1000000-K1000099", "--ledger", ledger, "--json"}, environment());
    const auto running = [&station] { return station.running(); };
    const auto ended = [&station] { return stationOutput(station.out()).units.size(); };

    QStringList ports;
    const double firstPlugAt = monotonicSeconds();
    for (int unit = 0; unit < units.size(); ++unit) {
        QVERIFY(gadget.command(QStringLiteral("plug %1").arg(unit)));
        const QString up = gadget.waitForHost(unit);
        QVERIFY2(up.isEmpty(), qPrintable(up));
        ports << usbPortOf(gadget.node(unit));
        QVERIFY2(ports.last().startsWith(QLatin1String("usb:")), qPrintable(gadget.node(unit)));
    }
    QVERIFY2(waitUntil([&] { return !linesOf(stationOutput(station.out()), ports.at(0)).isEmpty(); }, running,
                 UpdateMs),
        qPrintable(station.out() + station.err()));

    // Unbound once it is done and bound again: a new arrival on its port, which the station has seen empty.
    QVERIFY(gadget.command(QStringLiteral("unplug 0")));
    const QString gone = gadget.waitFor(0, QStringLiteral("unplugged"));
    QVERIFY2(gone.isEmpty(), qPrintable(gone));
    waitUntil([&] { return station.err().contains(ports.at(0) + QStringLiteral(": unplugged")); }, running,
        ShortRunMs);
    QVERIFY(gadget.command(QStringLiteral("plug 0")));
    const QString back = gadget.waitForHost(0);
    QVERIFY2(back.isEmpty(), qPrintable(back));
    QCOMPARE(usbPortOf(gadget.node(0)), ports.at(0));
    QVERIFY2(waitUntil([&] { return ended() == units.size() + 1; }, running, UpdateMs),
        qPrintable(station.out() + station.err()));
    const double lastEndAt = monotonicSeconds();

    // Nothing is being written: one Ctrl-C ends it.
    QVERIFY(::kill(station.process().processId(), SIGINT) == 0);
    const Run stopped = station.finish(ShortRunMs);
    QVERIFY2(stopped.exitCode == 0, qPrintable(stopped.describe()));
    const StationOutput output = stationOutput(stopped.out);
    checkLineUnits(units, ports, output, gadget);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(output.summary.value(QLatin1String("done")).toInt(), units.size() + 1);
    QCOMPARE(output.summary.value(QLatin1String("upToDate")).toInt(), 0);
    QCOMPARE(output.summary.value(QLatin1String("failed")).toInt(), 0);
    checkLineLedger(ledger, output);

    gadget.stop();
    checkLineFlash(gadget, int(units.size()));
    recordLine(output, lastEndAt - firstPlugAt);
}

void TestUsbStack::checkLineUnits(
    const QList<LineUnit> &units, const QStringList &ports, const StationOutput &output, const Gadget &gadget)
{
    QCOMPARE(output.units.size(), units.size() + 1);
    QStringList given;
    for (int unit = 0; unit < units.size(); ++unit) {
        const QList<QJsonObject> lines = linesOf(output, ports.at(unit));
        QCOMPARE(lines.size(), unit == 0 ? 2 : 1);
        const QJsonObject &line = lines.first();
        const QString text = QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact));
        QVERIFY2(line.value(QLatin1String("result")).toString() == QLatin1String("done"), qPrintable(text));
        QVERIFY2(
            line.value(QLatin1String("bootLoader")).toBool() == units.at(unit).bootLoader, qPrintable(text));
        QVERIFY2(line.value(QLatin1String("serialBefore")).toString() == units.at(unit).serialBefore,
            qPrintable(text));
        const QString serial = line.value(QLatin1String("serialAfter")).toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^00K10000[0-9]{2}$")).match(serial).hasMatch(),
            qPrintable(text));
        QVERIFY2(!given.contains(serial), qPrintable(text));
        given << serial;
        QVERIFY2(valueAt(line, "ledger/serial").toString() == serial.mid(2), qPrintable(text));
        QVERIFY2(valueAt(line, "ledger/state").toString() == QLatin1String("given"), qPrintable(text));
        // What the device itself stores, whatever the station says.
        QCOMPARE(gadget.status(unit, QStringLiteral("serial")), serial);
    }
    // Plugged in again, the first unit is a Q-PIX with a valid number: updated by the rules (the model
    // reports the versions it was given), no new number.
    const QJsonObject again = linesOf(output, ports.at(0)).last();
    const QString text = QString::fromUtf8(QJsonDocument(again).toJson(QJsonDocument::Compact));
    QVERIFY2(again.value(QLatin1String("result")).toString() == QLatin1String("done"), qPrintable(text));
    QVERIFY2(!again.value(QLatin1String("bootLoader")).toBool(), qPrintable(text));
    QVERIFY2(again.value(QLatin1String("serialBefore")).toString() == given.at(0), qPrintable(text));
    // It was given no number: it keeps the one it has.
    QVERIFY2(again.value(QLatin1String("serialAfter")).toString() == given.at(0), qPrintable(text));
    QVERIFY2(again.value(QLatin1String("ledger")).isNull(), qPrintable(text));
}

void TestUsbStack::checkLineFlash(const Gadget &gadget, int units)
{
    for (int unit = 0; unit < units; ++unit) {
        const QByteArray flash = readAll(lineFlashFile(gadget, unit));
        const QString cpuDifference = compareBytes(flash, 0, mCpu);
        QVERIFY2(cpuDifference.isEmpty(),
            qPrintable(QStringLiteral("unit %1 CPU: %2").arg(unit).arg(cpuDifference)));
        const QString fpgaDifference = compareBytes(flash, FpgaFlashAddress + PageSize, mFpga);
        QVERIFY2(fpgaDifference.isEmpty(),
            qPrintable(QStringLiteral("unit %1 FPGA: %2").arg(unit).arg(fpgaDifference)));
    }
}

void TestUsbStack::checkLineLedger(const QString &ledger, const StationOutput &output)
{
    // Every number the ledger holds is one the station gave, reserved for that unit's port.
    QMap<QString, QString> expected;
    for (const QJsonObject &line : output.units) {
        if (line.value(QLatin1String("ledger")).isNull())
            continue;
        expected.insert(valueAt(line, "ledger/serial").toString(),
            QStringList {valueAt(line, "ledger/state").toString(),
                line.value(QLatin1String("port")).toString(),
                line.value(QLatin1String("serialBefore")).toString()}
                .join(QLatin1Char(' ')));
    }
    QStringList told;
    for (auto it = expected.begin(); it != expected.end(); ++it)
        told << it.key() + QLatin1Char(' ') + it.value();
    QVERIFY2(ledgerStates(ledger) == expected,
        qPrintable(QStringLiteral("%1 says:\n%2\nthe station's lines:\n%3")
                       .arg(ledger, QString::fromUtf8(readAll(ledger)), told.join(QLatin1Char('\n')))));
}

void TestUsbStack::recordLine(const StationOutput &output, double seconds)
{
    QStringList durations;
    for (const QJsonObject &line : output.units) {
        durations << QStringLiteral("%1 %2 s")
                         .arg(line.value(QLatin1String("port")).toString())
                         .arg(line.value(QLatin1String("durationMs")).toDouble() / 1000.0, 0, 'f', 1);
    }
    record(QStringLiteral("production line through the kernel: %1 s from the first plug to the fifth unit's "
                          "end (two of them blank boards), %2 units an hour; each unit as it ended: %3")
               .arg(seconds, 0, 'f', 1)
               .arg(output.summary.value(QLatin1String("unitsPerHour")).toDouble(), 0, 'f', 1)
               .arg(durations.join(QLatin1String(", "))));
}

void TestUsbStack::twoProgramsAtOnce()
{
    Gadget gadget(mWork);
    const QString started = gadget.start(
        {QStringLiteral("hdmi")}, {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_FPGA_VERSION=1.8"});
    QVERIFY2(started.isEmpty(), qPrintable(started));

    Program first(mWork, QStringLiteral("first"));
    first.start(QStringLiteral(QPIX_CLI_PATH), {"update", "--json"}, environment());
    QElapsedTimer waited;
    waited.start();
    while (!gadget.logGained("pgmFlashPage") && first.running() && !waited.hasExpired(UpdateMs))
        QThread::msleep(50);
    QVERIFY2(
        first.running(), qPrintable("the first update ended before it programmed a page:\n" + first.err()));

    // Started while the first one writes pages; its --verbose trace would show any report it sent.
    Program secondProgram(mWork, QStringLiteral("second"));
    secondProgram.start(QStringLiteral(QPIX_CLI_PATH), {"update", "--json", "--verbose"}, environment());
    const Run second = secondProgram.finish(ShortRunMs);
    const bool firstStillRunning = first.running();
    const Run update = first.finish(UpdateMs);

    QVERIFY2(second.exitCode == 8, qPrintable(second.describe()));
    QCOMPARE(valueAt(second.json, "result").toString(), QStringLiteral("in use"));
    QVERIFY2(
        second.err.contains(QLatin1String("Another program is using the Q-PIX")), qPrintable(second.err));
    QVERIFY2(!QRegularExpression(QStringLiteral("(^|\\n)> ")).match(second.err).hasMatch(),
        qPrintable(second.err));
    QVERIFY2(firstStillRunning, "the first update had ended before the second program finished");

    QVERIFY2(update.exitCode == 0, qPrintable(update.describe()));
    QCOMPARE(valueAt(update.json, "result").toString(), QStringLiteral("succeeded"));
    // A program that got past the claim would begin with the discovery's FU-mode request; the first one
    // sends its last before it erases anything.
    const QStringList commands = gadget.commands();
    const auto erase = std::find_if(commands.begin(), commands.end(), [](const QString &command) {
        return command.startsWith(QLatin1String("OUT 0x50 eraseFlashSector"));
    });
    QVERIFY(erase != commands.end());
    const auto foreign = std::find_if(erase, commands.end(),
        [](const QString &command) { return command.contains(QLatin1String("FUMode")); });
    QVERIFY2(foreign == commands.end(),
        qPrintable(QStringLiteral("report %1 of %2: %3")
                       .arg(foreign - commands.begin() + 1)
                       .arg(commands.size())
                       .arg(foreign == commands.end() ? QString() : *foreign)));

    gadget.stop();
    const QByteArray flash = gadget.flash();
    const QString cpuDifference = compareBytes(flash, 0, mCpu);
    QVERIFY2(cpuDifference.isEmpty(), qPrintable("CPU image: " + cpuDifference));
    const QString fpgaDifference = compareBytes(flash, FpgaFlashAddress + PageSize, mFpga);
    QVERIFY2(fpgaDifference.isEmpty(), qPrintable("FPGA image: " + fpgaDifference));
    record(
        QStringLiteral("two programs at once: the second was refused after %1 s; the first updated in %2 s")
            .arg(second.seconds, 0, 'f', 1)
            .arg(update.seconds, 0, 'f', 1));
}

void TestUsbStack::windowProgramOnlyEnumerates()
{
    Gadget gadget(mWork);
    const QString started = gadget.start({QStringLiteral("hdmi")});
    QVERIFY2(started.isEmpty(), qPrintable(started));

    // The window lists the devices once at start and touches none until asked to scan.
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qpix.device.debug=true"));
    Program window(mWork, QStringLiteral("window"));
    window.start(QStringLiteral(QPIX_UPDATER_PATH), {}, env);
    QElapsedTimer waited;
    waited.start();
    while (!window.err().contains(QLatin1String("{#vid_1f6a &pid_15ad}")) && window.running()
        && !waited.hasExpired(ShortRunMs))
        QThread::msleep(50);
    QVERIFY2(window.err().contains(QLatin1String("{#vid_1f6a &pid_15ad}")), qPrintable(window.err()));
    QVERIFY2(window.running(), qPrintable(window.err()));

    // Open on the "no device" page, the window holds no claim: another program may use the Q-PIX.
    QVERIFY2(gadget.commands().isEmpty(), qPrintable(gadget.traffic()));
    const Run info = runCli({"info", "--json"});
    QVERIFY2(info.exitCode == 0, qPrintable(info.describe()));

    const int commandsOfInfo = gadget.commands().size();
    QVERIFY(commandsOfInfo > 0);
    QVERIFY2(window.running(), qPrintable(window.err()));
    window.process().terminate();
    window.finish(ShortRunMs);
    QVERIFY2(!window.running(), "qpix-updater did not end on SIGTERM");
    QCOMPARE(gadget.commands().size(), commandsOfInfo);
}

QTEST_GUILESS_MAIN(TestUsbStack)
#include "tst_usbstack.moc"
