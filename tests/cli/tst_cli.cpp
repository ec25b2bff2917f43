#include "imageheader.h"

#include <QtTest>

namespace {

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

private:
    Run run(const QStringList &arguments, const QStringList &environment);

    QTemporaryDir mDir;
};

void TestCli::initTestCase()
{
    QVERIFY(mDir.isValid());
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

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
