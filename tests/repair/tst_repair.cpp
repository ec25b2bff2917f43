// A repair through the engine against the virtual Q-PIX: an update cut off in its CPU phase, the unit back
// as its CPU's boot loader, the repair and a verified Q-PIX with both images in its flash; and every way a
// repair can end before or in its update, none of them with a byte of flash touched before the update.

#include "cliexitcode.h"
#include "clisession.h"
#include "firmwarepolicy.h"
#include "flashprogrammer.h"
#include "fx3bootloader.h"
#include "fx3image.h"
#include "identify.h"
#include "imageheader.h"
#include "repairsession.h"
#include "updatefpgathread.h"
#include "updaterecord.h"
#include "updatesession.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int RunTimeoutMs = 120000;
// Long enough for the started firmware to show on a busy machine; a fault that brings nothing up waits it
// out, so the product's ten seconds are not spent on every such row.
constexpr int TestAppearTimeoutMs = 3000;

QByteArray resource(bool cpu)
{
    QFile file(QString::fromUtf8(builtInImagePath(cpu)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::vector<uint8_t> bytes(const QByteArray &data)
{
    return std::vector<uint8_t>(data.begin(), data.end());
}

// The 0xA0 requests a load of this image takes: its pieces, then the start.
int requestsFor(const QByteArray &image)
{
    Fx3Image parsed;
    if (!parseFx3Image(image, &parsed))
        return -1;
    int requests = 1;
    for (const Fx3Image::Section &section : qAsConst(parsed.sections))
        requests
            += (section.data.size() + Fx3BootLoader::MaxTransferBytes - 1) / Fx3BootLoader::MaxTransferBytes;
    return requests;
}

QJsonValue at(const QJsonObject &record, const QString &path)
{
    QJsonValue value = record;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        bool index = false;
        const int i = part.toInt(&index);
        value = index ? value.toArray().at(i) : value.toObject().value(part);
    }
    return value;
}

VirtualQpix::Config bootLoaders(int units = 1)
{
    VirtualQpix::Config config;
    config.units = units;
    config.startAsBootLoader = true;
    return config;
}

VirtualQpix::Config withBootFault(VirtualQpix::BootFault::Kind kind, int request = 0)
{
    VirtualQpix::Config config = bootLoaders();
    config.bootFault = VirtualQpix::BootFault {kind, request};
    return config;
}

} // namespace

Q_DECLARE_METATYPE(VirtualQpix::Config)
Q_DECLARE_METATYPE(RepairFailure)

class TestRepair : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void interruptedUpdateIsRepaired();
    void interruptedCliUpdateIsRepairedByTheCli();
    void failuresBeforeTheUpdate_data();
    void failuresBeforeTheUpdate();
    void failedUpdateFailsTheRepair();
    void stopWhileWaitingForTheQpix();

private:
    void setUp();
    // One qpix-cli command run in-process on the process's own device; its exit status, its output in text.
    int runCli(CliSession::Command command, QString *text);
    bool runRepair();
    QVector<QJsonObject> records() const { return readUpdateRecords(mRecordPath); }

    QTemporaryDir mDir;
    QString mRecordPath;
    QByteArray mCpu;
    QByteArray mFpga;
    std::unique_ptr<UpdateFPGAThread> mThread;
    std::unique_ptr<UpdateSession> mUpdate;
    std::unique_ptr<RepairSession> mRepair;
    QVector<RepairSession::Step> mSteps;
    QStringList mConnected; // "HDMI 0123456789 1.2/1.9" per connected()
    bool mFinished = false;
    RepairSession::Result mResult = RepairSession::Result::Failed;
};

void TestRepair::initTestCase()
{
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    qRegisterMetaType<uint32_t>("uint32_t");
    QVERIFY(mDir.isValid());
    mRecordPath = mDir.filePath(QStringLiteral("updates.jsonl"));
    mCpu = resource(true);
    mFpga = resource(false);
    QVERIFY(requestsFor(mCpu) > 2);
    QVERIFY(!mFpga.isEmpty());
    hidDevice.setReadTimeoutMs(50);
}

void TestRepair::init()
{
    QFile::remove(mRecordPath);
    // The full-size images, whose page pauses only cost time here.
    FlashProgrammer::setPagePausesForTests(false);
}

void TestRepair::cleanup()
{
    mRepair.reset();
    if (mThread) {
        mThread->stop();
        mThread->wait();
    }
    mUpdate.reset();
    mThread.reset();
    hidDevice.close();
    mSteps.clear();
    mConnected.clear();
    mFinished = false;
    FlashProgrammer::setPagePausesForTests(true);
    VirtualQpix::Config none;
    none.devices = VirtualQpix::DeviceSet::None;
    VirtualQpix::reset(none);
}

void TestRepair::setUp()
{
    mThread = std::make_unique<UpdateFPGAThread>();
    mUpdate = std::make_unique<UpdateSession>(*mThread);
    mRepair = std::make_unique<RepairSession>(*mUpdate, *mThread);
    mRepair->setRecordPath(mRecordPath);
    mRepair->setContext(UpdateRecord::FrontEnd::Cli, QStringLiteral("1.2.0"));
    connect(mRepair.get(), &RepairSession::stepChanged, this,
        [this](RepairSession::Step step) { mSteps.append(step); });
    connect(mRepair.get(), &RepairSession::connected, this,
        [this](uint32_t type, uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor, uint32_t fpgaMinor,
            const QString &serial) {
            mConnected << QStringLiteral("%1 %2 %3.%4/%5.%6")
                              .arg(modelName(type), serial)
                              .arg(cpuMajor)
                              .arg(cpuMinor)
                              .arg(fpgaMajor)
                              .arg(fpgaMinor);
        });
    connect(mRepair.get(), &RepairSession::finished, this, [this](RepairSession::Result result) {
        mResult = result;
        mFinished = true;
    });
}

bool TestRepair::runRepair()
{
    mFinished = false;
    mRepair->start();
    return QTest::qWaitFor([this] { return mFinished; }, RunTimeoutMs);
}

void TestRepair::interruptedUpdateIsRepaired()
{
    // The update loses the unit halfway through the CPU image: the flash holds no CPU image any more.
    VirtualQpix::Config config;
    config.unplugAtPage = (mCpu.size() / int(PageSize)) / 2;
    VirtualQpix::reset(config);
    QCOMPARE(hidDevice.open(VirtualQpix::VendorId, VirtualQpix::HdmiProductId), 0);
    setUp();
    mThread->setLegacyErase(true);
    bool updateEnded = false;
    connect(mUpdate.get(), &UpdateSession::finished, this, [&] { updateEnded = true; });
    mUpdate->setContext({UpdateRecord::FrontEnd::Cli, QStringLiteral("1.2.0"), QStringLiteral("HDMI"),
        QStringLiteral("0123456789"), QStringLiteral("1.2"), QStringLiteral("1.9"), QString()});
    mUpdate->setRecordPath(mRecordPath);
    mUpdate->start(builtInImagePath(true), builtInImagePath(false));
    QVERIFY(QTest::qWaitFor([&] { return updateEnded; }, RunTimeoutMs));
    QCOMPARE(mUpdate->lastFailure(), UpdateFailure::DeviceLost);

    // Plugged in again, it is its CPU's boot loader, and no HID device at all.
    hidDevice.close();
    VirtualQpix::plug();
    QVERIFY(VirtualQpix::state(0).bootLoader);
    QVERIFY(hidDevice.enumerate().isEmpty());
    const QVector<Fx3BootLoader::Device> found = Fx3BootLoader::find();
    QCOMPARE(found.size(), 1);

    QVERIFY(runRepair());
    QCOMPARE(mResult, RepairSession::Result::Succeeded);
    QCOMPARE(mRepair->lastFailure(), RepairFailure::None);
    QCOMPARE(mSteps,
        (QVector<RepairSession::Step> {RepairSession::Step::Loading, RepairSession::Step::Waiting,
            RepairSession::Step::Updating, RepairSession::Step::Idle}));
    QCOMPARE(mConnected, QStringList {QStringLiteral("HDMI 0123456789 1.2/1.9")});

    // A verified Q-PIX: the built-in image loaded exactly, then both images byte for byte in its flash.
    const VirtualQpix::State state = VirtualQpix::state(0);
    QVERIFY(!state.bootLoader);
    QVERIFY(state.bootStarted);
    QVERIFY2(state.bootErrors.empty(), state.bootErrors.empty() ? "" : state.bootErrors.front().c_str());
    QCOMPARE(int(state.bootTransfers), requestsFor(mCpu));
    QVERIFY(state.deviceErrors.empty());
    QCOMPARE(state.overwriteCount, 0);
    QVERIFY(state.lastVerifyMatched);
    QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(0, bytes(mCpu))), QString());
    QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(FpgaFlashAddress + PageSize, bytes(mFpga))),
        QString());
    QVERIFY(hidDevice.isOpen());

    // The cut-off update and the repair, each as what it was; the update's record has no kind.
    const QVector<QJsonObject> written = records();
    QCOMPARE(written.size(), 2);
    QVERIFY(!written.first().contains(QLatin1String("kind")));
    QVERIFY(!isRepairRecord(written.first()));
    const QJsonObject repair = written.last();
    QVERIFY(isRepairRecord(repair));
    QCOMPARE(at(repair, "bootLoader").toObject(),
        (QJsonObject {{"path", found.first().path}, {"result", "succeeded"}, {"cause", QJsonValue()}}));
    QCOMPARE(at(repair, "result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(at(repair, "phases/0/result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(at(repair, "phases/1/result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(at(repair, "model").toString(), QStringLiteral("HDMI"));
    QCOMPARE(at(repair, "serial").toString(), QStringLiteral("0123456789"));
    QCOMPARE(at(repair, "images/0/size").toInt(), mCpu.size());
    QCOMPARE(mRepair->lastRecord().kind, UpdateRecord::Kind::Repair);
}

int TestRepair::runCli(CliSession::Command command, QString *text)
{
    QTextStream out(text);
    CliSession::Options options;
    options.command = command;
    options.scanPauseMs = 10;
    options.monitorPauseMs = 100;
    int exitCode = -1;
    bool finished = false;
    {
        CliSession session(options, out, out);
        connect(&session, &CliSession::finished, this, [&](int code) {
            exitCode = code;
            finished = true;
        });
        if (session.start())
            (void)QTest::qWaitFor([&] { return finished; }, RunTimeoutMs);
    }
    out.flush();
    hidDevice.close();
    return exitCode;
}

void TestRepair::interruptedCliUpdateIsRepairedByTheCli()
{
    // The story as qpix-cli tells it: its update cut off in the CPU phase, then its repair of the same unit.
    QFile::remove(defaultUpdateRecordPath());
    VirtualQpix::Config config;
    config.cpuVersion = {1, 1};
    config.unplugAtPage = (mCpu.size() / int(PageSize)) / 3;
    VirtualQpix::reset(config);
    QString text;
    QCOMPARE(runCli(CliSession::Command::Update, &text), int(ExitFailed));
    QVERIFY2(text.contains(QLatin1String("UPDATE OF")), qPrintable(text));

    VirtualQpix::plug();
    QVERIFY(VirtualQpix::state(0).bootLoader);
    text.clear();
    QCOMPARE(runCli(CliSession::Command::Info, &text), int(ExitNoDevice));
    QVERIFY2(text.contains(QLatin1String("qpix-cli repair")), qPrintable(text));

    text.clear();
    QCOMPARE(runCli(CliSession::Command::Repair, &text), int(ExitOk));
    QVERIFY2(text.contains(QLatin1String("Repair Successful! Power-cycle the Q-PIX")), qPrintable(text));
    const VirtualQpix::State state = VirtualQpix::state(0);
    QVERIFY(state.bootStarted && !state.bootLoader);
    QVERIFY(state.lastVerifyMatched);
    QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(0, bytes(mCpu))), QString());
    QCOMPARE(QString::fromStdString(VirtualQpix::compareFlash(FpgaFlashAddress + PageSize, bytes(mFpga))),
        QString());
    const QVector<QJsonObject> written = readUpdateRecords(defaultUpdateRecordPath());
    QCOMPARE(written.size(), 2);
    QVERIFY(!isRepairRecord(written.first()));
    QCOMPARE(at(written.first(), "phases/0/cause").toString(), QStringLiteral("device left"));
    QVERIFY(isRepairRecord(written.last()));
    QCOMPARE(at(written.last(), "result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(at(written.last(), "frontEnd").toString(), QStringLiteral("cli"));
}

void TestRepair::failuresBeforeTheUpdate_data()
{
    QTest::addColumn<VirtualQpix::Config>("config");
    QTest::addColumn<RepairFailure>("cause");
    QTest::addColumn<QString>("detail"); // a part of failureDetail()
    QTest::addColumn<QString>("recorded"); // the record's result; empty: no attempt recorded
    QTest::addColumn<int>("transfers"); // 0xA0 requests unit 0 took; -1: some, not all

    using Kind = VirtualQpix::BootFault::Kind;
    QTest::newRow("a Q-PIX, no boot loader")
        << VirtualQpix::Config() << RepairFailure::NoBootLoader << QString() << QString() << 0;
    QTest::newRow("two boot loaders")
        << bootLoaders(2) << RepairFailure::SeveralBootLoaders << QString() << QString() << 0;
    VirtualQpix::Config denied = bootLoaders();
    denied.openDenied = true;
    QTest::newRow("permission refused")
        << denied << RepairFailure::PermissionDenied << QStringLiteral("/dev/bus/usb/001/")
        << QStringLiteral("refused") << 0;
    QTest::newRow("unplugged during the load")
        << withBootFault(Kind::Unplug, 5) << RepairFailure::DeviceLost << QStringLiteral("left the bus")
        << QStringLiteral("failed") << -1;
    QTest::newRow("a transfer refused")
        << withBootFault(Kind::Refuse, 3) << RepairFailure::LoadRefused << QStringLiteral("LIBUSB_ERROR_PIPE")
        << QStringLiteral("failed") << -1;
    QTest::newRow("nothing appears after the start")
        << withBootFault(Kind::Vanish) << RepairFailure::NothingAppeared << QString()
        << QStringLiteral("failed") << requestsFor(resource(true));
    QTest::newRow("another product appears after the start")
        << withBootFault(Kind::Foreign) << RepairFailure::ForeignDevice << QStringLiteral("0x15af")
        << QStringLiteral("failed") << requestsFor(resource(true));
    // The boot loader's port stays empty; a Q-PIX shows on another one, and is left alone.
    QTest::newRow("a Q-PIX appears on another port after the start")
        << withBootFault(Kind::Elsewhere) << RepairFailure::OtherPort
        << QStringLiteral("Product id 0x15ad appeared at usb:2-1, the repaired device is at usb:1-1")
        << QStringLiteral("failed") << requestsFor(resource(true));
}

void TestRepair::failuresBeforeTheUpdate()
{
    QFETCH(VirtualQpix::Config, config);
    QFETCH(RepairFailure, cause);
    QFETCH(QString, detail);
    QFETCH(QString, recorded);
    QFETCH(int, transfers);

    VirtualQpix::reset(config);
    setUp();
    mRepair->thread().setAppearTimeoutMs(TestAppearTimeoutMs);
    QVERIFY(runRepair());

    QCOMPARE(mResult, RepairSession::Result::Failed);
    QCOMPARE(mRepair->lastFailure(), cause);
    QVERIFY2(mRepair->failureDetail().contains(detail), qPrintable(mRepair->failureDetail()));
    QVERIFY(!mRepair->isRunning());
    QVERIFY(mConnected.isEmpty());
    QVERIFY(!mUpdate->isRunning());
    QVERIFY(!mSteps.contains(RepairSession::Step::Updating));
    // Nothing reached any unit's flash: the traffic holds the boot loader's requests and not one report.
    for (const VirtualQpix::TrafficEntry &entry : VirtualQpix::traffic())
        QVERIFY2(entry.direction == VirtualQpix::TrafficEntry::Control, entry.text.c_str());
    // Nor did more than the row allows reach a boot loader.
    for (size_t unit = 0; unit < VirtualQpix::deviceCount(); ++unit) {
        const VirtualQpix::State state = VirtualQpix::state(unit);
        QVERIFY(state.erases.empty() && state.programs.empty());
        if (unit > 0 || transfers == 0)
            QCOMPARE(int(state.bootTransfers), unit == 0 ? transfers : 0);
    }
    if (transfers < 0) {
        QVERIFY(VirtualQpix::state(0).bootTransfers > 0);
        QVERIFY(int(VirtualQpix::state(0).bootTransfers) < requestsFor(mCpu));
    } else {
        QCOMPARE(int(VirtualQpix::state(0).bootTransfers), transfers);
    }

    const QVector<QJsonObject> written = records();
    if (recorded.isEmpty()) {
        QVERIFY(written.isEmpty());
        return;
    }
    QCOMPARE(written.size(), 1);
    const QJsonObject record = written.first();
    QVERIFY(isRepairRecord(record));
    QCOMPARE(at(record, "result").toString(), recorded);
    QCOMPARE(at(record, "bootLoader/result").toString(), QStringLiteral("failed"));
    QCOMPARE(at(record, "bootLoader/cause").toString(), repairFailureWord(cause));
    QCOMPARE(at(record, "bootLoader/path").toString(), QStringLiteral("usb:1-1"));
    QCOMPARE(at(record, "phases/0/result").toString(), QStringLiteral("not run"));
    QCOMPARE(at(record, "phases/1/result").toString(), QStringLiteral("not run"));
    QVERIFY(at(record, "images/0/size").isNull());
}

void TestRepair::failedUpdateFailsTheRepair()
{
    // The started firmware comes up, and the unit is lost in the update's CPU phase: judged as any update.
    VirtualQpix::Config config = bootLoaders();
    config.unplugAtPage = 5;
    VirtualQpix::reset(config);
    setUp();
    QVERIFY(runRepair());

    QCOMPARE(mResult, RepairSession::Result::Failed);
    QCOMPARE(mRepair->lastFailure(), RepairFailure::None);
    QCOMPARE(mUpdate->lastFailure(), UpdateFailure::DeviceLost);
    QCOMPARE(mConnected.size(), 1);
    const QJsonObject record = records().last();
    QVERIFY(isRepairRecord(record));
    QCOMPARE(at(record, "bootLoader/result").toString(), QStringLiteral("succeeded"));
    QCOMPARE(at(record, "result").toString(), QStringLiteral("failed"));
    QCOMPARE(at(record, "phases/0/cause").toString(), QStringLiteral("device left"));
    QCOMPARE(at(record, "phases/1/result").toString(), QStringLiteral("not run"));
    QVERIFY(!VirtualQpix::state(0).lastVerifyMatched);
}

void TestRepair::stopWhileWaitingForTheQpix()
{
    // Nothing comes up, and the product's own wait: only the stop can end it early.
    VirtualQpix::reset(withBootFault(VirtualQpix::BootFault::Vanish));
    setUp();
    mRepair->start();
    QVERIFY(QTest::qWaitFor([this] { return mSteps.contains(RepairSession::Step::Waiting); }, RunTimeoutMs));

    mRepair->stop();

    // Ended at once, in the history as stopped.
    QVERIFY(mFinished);
    QCOMPARE(mResult, RepairSession::Result::Stopped);
    QCOMPARE(mRepair->lastFailure(), RepairFailure::Stopped);
    const QVector<QJsonObject> written = records();
    QCOMPARE(written.size(), 1);
    QCOMPARE(at(written.first(), "result").toString(), QStringLiteral("stopped"));
    QCOMPARE(at(written.first(), "bootLoader/cause").toString(), QStringLiteral("stopped by the user"));

    // Power-cycled and repaired again at once, while the stopped pass may still be returning: the new pass
    // runs whole, and nothing of the old one is taken for its own.
    VirtualQpix::unplug();
    VirtualQpix::plug();
    QVERIFY(VirtualQpix::state(0).bootLoader);
    mRepair->thread().setAppearTimeoutMs(TestAppearTimeoutMs);
    QVERIFY(runRepair());
    QCOMPARE(mResult, RepairSession::Result::Failed);
    QCOMPARE(mRepair->lastFailure(), RepairFailure::NothingAppeared);
    QCOMPARE(records().size(), 2);
}

QTEST_GUILESS_MAIN(TestRepair)
#include "tst_repair.moc"
