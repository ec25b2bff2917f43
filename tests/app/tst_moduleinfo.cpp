/*
 * Checks the values ModuleInfo holds before a device is recorded, and the version texts it builds
 * from four numbers.
 */
#include "moduleinfo.h"

#include <QtTest>

class TestModuleInfo : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void setVersions_data();
    void setVersions();
};

void TestModuleInfo::defaults()
{
    const ModuleInfo info;
    QCOMPARE(info.cpuVersion(), QStringLiteral("255.255"));
    QCOMPARE(info.fpgaVersion(), QStringLiteral("255.255"));
    QCOMPARE(info.serial(), QStringLiteral("00000000"));
    QCOMPARE(info.isConnected(), false);
    QCOMPARE(info.moduleType(), uint32_t(0xFFFF));
}

void TestModuleInfo::setVersions_data()
{
    QTest::addColumn<uint>("fx3Major");
    QTest::addColumn<uint>("fx3Minor");
    QTest::addColumn<uint>("fpgaMajor");
    QTest::addColumn<uint>("fpgaMinor");
    QTest::addColumn<QString>("cpu");
    QTest::addColumn<QString>("fpga");

    QTest::newRow("carried images") << 1u << 2u << 1u << 9u << QStringLiteral("1.2") << QStringLiteral("1.9");
    // Each part is a whole number, not a decimal fraction: 1 and 10 give "1.10", neither "1.1" nor
    // "1.010".
    QTest::newRow("two-digit minor, no leading zero")
        << 1u << 10u << 1u << 10u << QStringLiteral("1.10") << QStringLiteral("1.10");
    // Four different numbers, so that swapped arguments or mixed pairs show in the text.
    QTest::newRow("pairs kept apart")
        << 3u << 4u << 5u << 6u << QStringLiteral("3.4") << QStringLiteral("5.6");
    QTest::newRow("zeros") << 0u << 0u << 0u << 0u << QStringLiteral("0.0") << QStringLiteral("0.0");
    // 4294967295 is the largest unsigned 32-bit value; passed through a signed int it would print
    // as -1.
    QTest::newRow("largest") << 4294967295u << 65535u << 65535u << 4294967295u
                             << QStringLiteral("4294967295.65535") << QStringLiteral("65535.4294967295");
}

// Reads each text twice, from versions() and from its own getter, so the two ways cannot drift
// apart.
void TestModuleInfo::setVersions()
{
    QFETCH(uint, fx3Major);
    QFETCH(uint, fx3Minor);
    QFETCH(uint, fpgaMajor);
    QFETCH(uint, fpgaMinor);
    QFETCH(QString, cpu);
    QFETCH(QString, fpga);

    ModuleInfo info;
    info.setVersions(fx3Major, fx3Minor, fpgaMajor, fpgaMinor);
    QCOMPARE(info.versions().cpu, cpu);
    QCOMPARE(info.versions().fpga, fpga);
    QCOMPARE(info.cpuVersion(), cpu);
    QCOMPARE(info.fpgaVersion(), fpga);
}

QTEST_GUILESS_MAIN(TestModuleInfo)
#include "tst_moduleinfo.moc"
