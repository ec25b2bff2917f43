#include "imageheader.h"
#include "testimages.h"

#include <QtTest>

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>

namespace {

#ifdef QPIX_SANITIZED
// Instrumented code runs several times slower.
constexpr qint64 StopBoundMs = 5000;
#else
constexpr qint64 StopBoundMs = 1000;
#endif

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
    QByteArray flash;
    QString traffic;
};

QByteArray resource(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void commands_data();
    void commands();
    void fullUpdateFlashesBothImages();
    void chosenFilesAreCheckedBeforeTheDevice();
    void interrupts_data();
    void interrupts();
    void ctrlCEndsAScanAtOnce();

private:
    Run run(const QStringList &arguments, const QStringList &environment);

    QTemporaryDir mDir;
    QString mCpu;
    QString mFpga;
    QString mPage;
    QString mLongCpu;
    QString mFifo;
};

void TestCli::initTestCase()
{
    QVERIFY(mDir.isValid());
    const auto write = [this](const QString &name, const QByteArray &content) {
        const QString path = mDir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    };
    mCpu = write(QStringLiteral("cpu.img"), resource(QStringLiteral(":/resources/Q-PIX_1_02.img")));
    mFpga = write(QStringLiteral("fpga.bin"), resource(QStringLiteral(":/resources/Q-PIX_1_09.bin")));
    mPage
        = write(QStringLiteral("page.bin"), QByteArray("<html><body>Not Found</body></html>\n").repeated(64));
    mLongCpu = write(QStringLiteral("long.img"), TestImages::bootImage(70000));
    mFifo = mDir.filePath(QStringLiteral("pipe.bin"));
    QCOMPARE(::mkfifo(QFile::encodeName(mFifo).constData(), 0600), 0);
}

Run TestCli::run(const QStringList &arguments, const QStringList &environment)
{
    const QString flashFile = mDir.filePath(QStringLiteral("flash.bin"));
    const QString logFile = mDir.filePath(QStringLiteral("traffic.log"));
    QFile::remove(flashFile);
    QFile::remove(logFile);

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QPIX_VIRTUAL_HID_PATH));
    env.insert(QStringLiteral("QPIX_VIRTUAL_FLASH_FILE"), flashFile);
    env.insert(QStringLiteral("QPIX_VIRTUAL_LOG"), logFile);
    env.insert(QStringLiteral("QPIX_VIRTUAL_DEVICES"), QStringLiteral("hdmi"));
    for (const QString &setting : environment)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(env);
    process.start(
        QStringLiteral(QPIX_CLI_PATH), QStringList {QStringLiteral("--scan-pause-ms"), "10"} + arguments);
    Run result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    result.flash = resource(flashFile);
    result.traffic = QString::fromUtf8(resource(logFile));
    return result;
}

void TestCli::commands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // a regular expression over stdout and stderr
    QTest::addColumn<bool>("erases");

    QTest::newRow("info HDMI") << QStringList {"info"} << QStringList {} << 0
                               << "model: HDMI \\(0x15ad\\)\ncpu: 1\\.2\nfpga: 1\\.9\nserial: 0123456789"
                               << false;
    QTest::newRow("info SDI") << QStringList {"info"}
                              << QStringList {"QPIX_VIRTUAL_DEVICES=sdi", "QPIX_VIRTUAL_CPU_VERSION=2.10"}
                              << 0 << "model: SDI \\(0x15ae\\)\ncpu: 2\\.10" << false;
    QTest::newRow("no device") << QStringList {"info"} << QStringList {"QPIX_VIRTUAL_DEVICES=none"} << 3
                               << "Attempt 10/10.*No usable Q-PIX found" << false;
    QTest::newRow("two devices") << QStringList {"info"} << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi+sdi"} << 3
                                 << "Only one Q-PIX may be connected" << false;
    QTest::newRow("already up to date")
        << QStringList {"update"} << QStringList {} << 0 << "use --force" << false;
    QTest::newRow("failed page program")
        << QStringList {"update"}
        << QStringList {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_UNPLUG_AT_PAGE=3"} << 1
        << "ERROR: UPDATE OF (CPU|Q-PIX) FAILED!" << true;
    QTest::newRow("serial stored") << QStringList {"serial", "K1234567"} << QStringList {} << 0
                                   << "Serial number 00K1234567 stored" << false;
    QTest::newRow("serial refused") << QStringList {"serial", "K1234567"}
                                    << QStringList {"QPIX_VIRTUAL_REJECT_SERIAL=1"} << 1
                                    << "refused the serial number" << false;
    QTest::newRow("serial malformed")
        << QStringList {"serial", "k1234567"} << QStringList {} << 2 << "K followed by seven digits" << false;
    QTest::newRow("unknown command") << QStringList {"flash"} << QStringList {} << 2 << "Commands:" << false;
    QTest::newRow("unknown option") << QStringList {"info", "--bogus"} << QStringList {} << 2
                                    << "Unknown option 'bogus'" << false;
    // Nothing but a regular file is read, and an empty path never stands for the built-in image.
    QTest::newRow("empty paths") << QStringList {"update", "--cpu", "", "--fpga", ""} << QStringList {} << 2
                                 << "--cpu needs the path of an image file" << false;
    QTest::newRow("endless device as image")
        << QStringList {"update", "--cpu", "/dev/zero", "--fpga", mFpga} << QStringList {} << 2
        << "zero: The path does not name a regular file" << false;
    QTest::newRow("fifo as image") << QStringList {"update", "--cpu", mCpu, "--fpga", mFifo} << QStringList {}
                                   << 2 << "pipe.bin: The path does not name a regular file" << false;
    QTest::newRow("web page as bitstream") << QStringList {"update", "--cpu", mCpu, "--fpga", mPage}
                                           << QStringList {} << 2 << "page.bin: The file is text" << false;
    QTest::newRow("cpu image as bitstream")
        << QStringList {"update", "--cpu", mCpu, "--fpga", mCpu} << QStringList {} << 2
        << "is a CPU boot image, not an FPGA bitstream" << false;
    // A file that only the other erase plan takes is refused once the device's firmware is known.
    QTest::newRow("cpu image too long for the block erase")
        << QStringList {"update", "--cpu", mLongCpu, "--fpga", mFpga}
        << QStringList {"QPIX_VIRTUAL_CPU_VERSION=2.0"} << 2 << "at most 262,144 bytes" << false;
    QTest::newRow("wrong FU guard") << QStringList {"update", "--force"}
                                    << QStringList {"QPIX_VIRTUAL_FU_GUARD_STRING=NOT-THE-GUARD-16"} << 1
                                    << "did not enter firmware-update mode" << false;
    QTest::newRow("second Q-PIX during the update")
        << QStringList {"update"}
        << QStringList {"QPIX_VIRTUAL_CPU_VERSION=1.1", "QPIX_VIRTUAL_FAULT_AT_REPORT=second:400"} << 1
        << "A second Q-PIX was plugged in during the update" << true;
}

void TestCli::commands()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(bool, erases);

    const Run result = run(arguments, environment);
    QVERIFY2(QRegularExpression(output, QRegularExpression::DotMatchesEverythingOption)
                 .match(result.out + result.err)
                 .hasMatch(),
        qPrintable(result.out + result.err));
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.traffic.contains(QLatin1String("eraseFlashSector")), erases);
}

void TestCli::fullUpdateFlashesBothImages()
{
    const Run result = run({"update", "--force"}, {});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.out.contains(QLatin1String("Update Successful!")));
    QVERIFY(result.err.contains(QLatin1String("FPGA 90%")));

    const QByteArray cpu = resource(QStringLiteral(":/resources/Q-PIX_1_02.img"));
    const QByteArray fpga = resource(QStringLiteral(":/resources/Q-PIX_1_09.bin"));
    QCOMPARE(result.flash.size(), 16 * 1024 * 1024);
    QVERIFY(result.flash.left(cpu.size()) == cpu);
    QVERIFY(result.flash.mid(int(FpgaFlashAddress) + 256, fpga.size()) == fpga);
    QVERIFY(!result.traffic.contains(QLatin1String("while busy")));
}

void TestCli::chosenFilesAreCheckedBeforeTheDevice()
{
    const QString badCpu = mDir.filePath(QStringLiteral("bad.img"));
    const QString fpga = mDir.filePath(QStringLiteral("fpga.bin"));
    QFile cpuFile(badCpu);
    QVERIFY(cpuFile.open(QIODevice::WriteOnly));
    cpuFile.write("not a boot image");
    cpuFile.close();
    QFile fpgaFile(fpga);
    QVERIFY(fpgaFile.open(QIODevice::WriteOnly));
    fpgaFile.write(resource(QStringLiteral(":/resources/Q-PIX_1_09.bin")));
    fpgaFile.close();

    const Run result = run({"update", "--cpu", badCpu, "--fpga", fpga}, {});
    QCOMPARE(result.exitCode, 2);
    QVERIFY(result.err.contains(QLatin1String("bad.img")));
    QVERIFY(result.traffic.isEmpty());
}

void TestCli::interrupts_data()
{
    QTest::addColumn<QVector<int>>("signalNumbers");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");

    QTest::newRow("one Ctrl-C: the update goes on") << QVector<int> {SIGINT} << 0 << "Press Ctrl-C again";
    QTest::newRow("two Ctrl-Cs: stopped") << QVector<int> {SIGINT, SIGINT} << 130 << "Update stopped";
    QTest::newRow("SIGTERM: stopped") << QVector<int> {SIGTERM} << 143 << "Update stopped";
    QTest::newRow("SIGHUP: stopped") << QVector<int> {SIGHUP} << 129 << "Update stopped";
}

void TestCli::interrupts()
{
    QFETCH(QVector<int>, signalNumbers);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QPIX_VIRTUAL_HID_PATH));
    env.insert(QStringLiteral("QPIX_VIRTUAL_DEVICES"), QStringLiteral("hdmi"));
    env.insert(QStringLiteral("QPIX_VIRTUAL_CPU_VERSION"), QStringLiteral("1.1"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(QPIX_CLI_PATH),
        {QStringLiteral("--scan-pause-ms"), QStringLiteral("10"), QStringLiteral("update")});
    QVERIFY(process.waitForStarted());
    // Signalled while the CPU phase writes pages.
    QByteArray err;
    QElapsedTimer waited;
    waited.start();
    while (!err.contains("CPU 10%") && !waited.hasExpired(60000)) {
        process.waitForReadyRead(100);
        err += process.readAllStandardError();
    }
    QVERIFY2(err.contains("CPU 10%"), err.constData());
    QElapsedTimer sinceLast;
    qint64 stoppedAfterMs = -1;
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        [&] { stoppedAfterMs = sinceLast.elapsed(); });
    for (int signalNumber : signalNumbers) {
        QVERIFY(process.processId() > 0);
        QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
        sinceLast.start();
        QTest::qWait(100);
    }
    QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished(120000));
    QVERIFY(stoppedAfterMs >= 0);
    err += process.readAllStandardError();
    const QByteArray out = process.readAllStandardOutput();

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(QString::fromUtf8(err + out).contains(output), (err + out).constData());
    if (exitCode != 0) {
        // Between two reports, then out: well before the update could have ended on its own.
        QVERIFY2(stoppedAfterMs < StopBoundMs, qPrintable(QString::number(stoppedAfterMs)));
        QVERIFY(!out.contains("Successful"));
    } else {
        QVERIFY(out.contains("Update Successful!"));
    }
}

void TestCli::ctrlCEndsAScanAtOnce()
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QPIX_VIRTUAL_HID_PATH));
    env.insert(QStringLiteral("QPIX_VIRTUAL_DEVICES"), QStringLiteral("none"));
    process.setProcessEnvironment(env);
    // Ten attempts a second apart: the scan is still going when the signal comes.
    process.setReadChannel(QProcess::StandardError);
    process.start(QStringLiteral(QPIX_CLI_PATH), {QStringLiteral("info")});
    QVERIFY(process.waitForStarted());
    QByteArray err;
    while (!err.contains("Attempt 1/10") && process.waitForReadyRead(30000))
        err += process.readAllStandardError();
    QVERIFY(process.processId() > 0);
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
    QVERIFY(process.waitForFinished(30000));
    QVERIFY2(sinceSignal.elapsed() < StopBoundMs, qPrintable(QString::number(sinceSignal.elapsed())));
    QCOMPARE(process.exitCode(), 130);
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
