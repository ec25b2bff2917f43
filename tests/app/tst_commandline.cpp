#include "commandline.h"

#include <QtTest>

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void developerMode_data();
    void developerMode();
};

void TestCommandLine::developerMode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("expected");

    const QString program = QStringLiteral("qpix-updater");
    QTest::newRow("empty list") << QStringList() << false;
    QTest::newRow("no arguments") << QStringList {program} << false;
    QTest::newRow("program name itself is -d") << QStringList {QStringLiteral("-d")} << false;
    QTest::newRow("d") << QStringList {program, QStringLiteral("d")} << false;
    QTest::newRow("--d") << QStringList {program, QStringLiteral("--d")} << false;
    QTest::newRow("-D") << QStringList {program, QStringLiteral("-D")} << false;
    QTest::newRow("lone hyphen") << QStringList {program, QStringLiteral("-")} << false;
    QTest::newRow("empty argument") << QStringList {program, QString()} << false;
    QTest::newRow("-d") << QStringList {program, QStringLiteral("-d")} << true;
    QTest::newRow("-dev") << QStringList {program, QStringLiteral("-dev")} << true;
    QTest::newRow("-d2") << QStringList {program, QStringLiteral("-d2")} << true;
    QTest::newRow("-debug") << QStringList {program, QStringLiteral("-debug")} << true;
    QTest::newRow("several") << QStringList {program, QStringLiteral("-d"), QStringLiteral("-dev")} << true;
    QTest::newRow("after other arguments")
        << QStringList {program, QStringLiteral("x"), QStringLiteral("--d"), QStringLiteral("-d")} << true;
}

void TestCommandLine::developerMode()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, expected);
    QCOMPARE(developerModeRequested(arguments), expected);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
