// The CPU's boot loader as the device layer reaches it through libusb, against the virtual Q-PIX: where each
// one is found, and a load as it goes over the wire (pieces of at most 4096 bytes at their section's
// addresses, then the start) and as it ends for each fault, a stop and a refused open.

#include "fx3bootloader.h"
#include "fx3image.h"
#include "virtualqpix.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

QByteArray builtInCpuImage()
{
    QFile file(QStringLiteral(":/resources/Q-PIX_1_02.img"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

VirtualQpix::Config bootLoaders(int units)
{
    VirtualQpix::Config config;
    config.units = units;
    config.startAsBootLoader = true;
    return config;
}

// "0x40003000 4096" for each load request the device saw, in order; "start 0x40000fe0" for the start.
QStringList requestsSeen()
{
    static const QRegularExpression load(
        QStringLiteral("^CTRL 0xa0 load address=(0x[0-9a-f]+) length=(\\d+)"));
    static const QRegularExpression start(QStringLiteral("^CTRL 0xa0 start (?:entry|address)=(0x[0-9a-f]+)"));
    QStringList seen;
    for (const VirtualQpix::TrafficEntry &entry : VirtualQpix::traffic()) {
        if (entry.direction != VirtualQpix::TrafficEntry::Control)
            continue;
        const QString text = QString::fromStdString(entry.text);
        const QRegularExpressionMatch piece = load.match(text);
        const QRegularExpressionMatch started = start.match(text);
        if (piece.hasMatch())
            seen << piece.captured(1) + QLatin1Char(' ') + piece.captured(2);
        else if (started.hasMatch())
            seen << QStringLiteral("start ") + started.captured(1);
        else
            seen << text;
    }
    return seen;
}

// What a load of image must send: each section in pieces of at most 4096 bytes, then the start.
QStringList requestsFor(const QByteArray &image)
{
    Fx3Image parsed;
    if (!parseFx3Image(image, &parsed))
        return {};
    QStringList requests;
    for (const Fx3Image::Section &section : qAsConst(parsed.sections)) {
        for (int offset = 0; offset < section.data.size(); offset += Fx3BootLoader::MaxTransferBytes) {
            requests << QStringLiteral("0x%1 %2")
                            .arg(section.address + quint32(offset), 8, 16, QLatin1Char('0'))
                            .arg(qMin(Fx3BootLoader::MaxTransferBytes, section.data.size() - offset));
        }
    }
    requests << QStringLiteral("start 0x%1").arg(parsed.entry, 8, 16, QLatin1Char('0'));
    return requests;
}

} // namespace

Q_DECLARE_METATYPE(VirtualQpix::Config)
Q_DECLARE_METATYPE(Fx3BootLoader::Failure)

class TestFx3BootLoader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void found_data();
    void found();
    void load_data();
    void load();
};

void TestFx3BootLoader::initTestCase()
{
    // A well-formed image of more than one piece, so the order of the pieces shows.
    QVERIFY(requestsFor(builtInCpuImage()).size() > 3);
}

void TestFx3BootLoader::cleanup()
{
    VirtualQpix::Config none;
    none.devices = VirtualQpix::DeviceSet::None;
    VirtualQpix::reset(none);
}

void TestFx3BootLoader::found_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QStringList>("nodes");

    QTest::newRow("a Q-PIX is no boot loader") << VirtualQpix::Config() << QStringList() << QStringList();
    QTest::newRow("one") << bootLoaders(1) << QStringList {"usb:1-1"} << QStringList {"/dev/bus/usb/001/002"};
    QTest::newRow("two, each on its own port")
        << bootLoaders(2) << QStringList {"usb:1-1", "usb:1-2"}
        << QStringList {"/dev/bus/usb/001/002", "/dev/bus/usb/001/003"};
}

void TestFx3BootLoader::found()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(QStringList, paths);
    QFETCH(QStringList, nodes);

    VirtualQpix::reset(config);
    QString error;
    const QVector<Fx3BootLoader::Device> found = Fx3BootLoader::find(&error);
    QStringList foundPaths;
    QStringList foundNodes;
    for (const Fx3BootLoader::Device &device : found) {
        foundPaths << device.path;
        foundNodes << device.node;
    }
    QCOMPARE(foundPaths, paths);
    QCOMPARE(foundNodes, nodes);
    QVERIFY(error.isEmpty());
    // Looking sends nothing.
    QVERIFY(VirtualQpix::traffic().empty());
}

void TestFx3BootLoader::load_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("stopAfter"); // transfers before the stop request; -1 none
    QTest::addColumn<Fx3BootLoader::Failure>("failure");
    QTest::addColumn<int>("requests"); // that reached the device; -1 all of the image's and the start
    QTest::addColumn<QString>("message"); // a part of the outcome's message

    using Failure = Fx3BootLoader::Failure;
    const QByteArray image = builtInCpuImage();
    const auto faulty = [](VirtualQpix::BootFault::Kind kind, int request) {
        VirtualQpix::Config config = bootLoaders(1);
        config.bootFault = VirtualQpix::BootFault {kind, request};
        return config;
    };
    VirtualQpix::Config denied = bootLoaders(1);
    denied.openDenied = true;
    QByteArray broken = image;
    broken[broken.size() - 1] = char(broken.at(broken.size() - 1) ^ 0x01);

    QTest::newRow("the built-in image")
        << bootLoaders(1) << "usb:1-1" << image << -1 << Failure::None << -1 << QString();
    QTest::newRow("stopped after three transfers")
        << bootLoaders(1) << "usb:1-1" << image << 3 << Failure::Stopped << 3 << "after 3 transfers";
    QTest::newRow("the second piece refused")
        << faulty(VirtualQpix::BootFault::Refuse, 2) << "usb:1-1" << image << -1 << Failure::TransferFailed
        << 2 << requestsFor(image).at(1).section(QLatin1Char(' '), 0, 0) + " (LIBUSB_ERROR_PIPE)";
    // The fourth request is logged as it meets the unplug; it never reached the device.
    QTest::newRow("unplugged at the fourth piece")
        << faulty(VirtualQpix::BootFault::Unplug, 4) << "usb:1-1" << image << -1 << Failure::DeviceLost << 4
        << "left the bus";
    QTest::newRow("a checksum that does not hold")
        << bootLoaders(1) << "usb:1-1" << broken << -1 << Failure::InvalidImage << 0 << "checksum";
    QTest::newRow("permission refused")
        << denied << "usb:1-1" << image << -1 << Failure::PermissionDenied << 0 << "/dev/bus/usb/001/002";
    QTest::newRow("no boot loader at that path")
        << bootLoaders(1) << "usb:1-2" << image << -1 << Failure::NotFound << 0 << "usb:1-2";
}

void TestFx3BootLoader::load()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(QString, path);
    QFETCH(QByteArray, image);
    QFETCH(int, stopAfter);
    QFETCH(Fx3BootLoader::Failure, failure);
    QFETCH(int, requests);
    QFETCH(QString, message);

    VirtualQpix::reset(config);
    int transfers = 0;
    qint64 lastLoaded = 0;
    bool progressInOrder = true;
    const Fx3BootLoader::Outcome outcome = Fx3BootLoader::load(
        path, image, [&] { return stopAfter >= 0 && transfers >= stopAfter; },
        [&](qint64 loaded, qint64 total) {
            ++transfers;
            progressInOrder = progressInOrder && loaded > lastLoaded && loaded <= total;
            lastLoaded = loaded;
        });

    QCOMPARE(outcome.failure, failure);
    QVERIFY2(outcome.message.contains(message), qPrintable(outcome.message));
    QCOMPARE(outcome.loaded(), failure == Fx3BootLoader::Failure::None);
    QVERIFY(progressInOrder);
    // Over the wire: the image's own pieces, in order, as far as the load went, each at most 4096 bytes.
    const QStringList expected = requestsFor(builtInCpuImage());
    const QStringList seen = requestsSeen();
    QCOMPARE(seen, requests < 0 ? expected : QStringList(expected.mid(0, requests)));
    // Only the pieces the device took count, and each was reported as it was taken.
    QCOMPARE(outcome.transfers, requests < 0 ? expected.size() - 1 : transfers);
    const VirtualQpix::State state = VirtualQpix::state(0);
    if (failure == Fx3BootLoader::Failure::None) {
        // The virtual ROM took exactly the built-in image: it runs, and the Q-PIX comes up.
        QVERIFY(state.bootStarted);
        QVERIFY2(state.bootErrors.empty(), state.bootErrors.empty() ? "" : state.bootErrors.front().c_str());
        QCOMPARE(outcome.message, QString());
    } else {
        QVERIFY(!state.bootStarted);
    }
}

QTEST_GUILESS_MAIN(TestFx3BootLoader)
#include "tst_fx3bootloader.moc"
