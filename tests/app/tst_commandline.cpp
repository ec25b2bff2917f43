/*
 * Checks which argument lists developerModeRequested() accepts. A table feeds it lists directly,
 * while argumentsQtLeaves() asks about the list a real QApplication keeps after taking out its own
 * options. For that, main() builds the application from a fixed argument vector and passes the
 * actual command line to QTest alone, so the result doesn't depend on how the test is started.
 */
#include "commandline.h"

#include <QApplication>
#include <QtTest>

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void developerMode_data();
    void developerMode();
    void argumentsQtLeaves();
};

void TestCommandLine::developerMode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("expected");

    const QString program = QStringLiteral("qpix-updater");
    // Puts the program's name in front, as in a real argument list, so call({"-d"}) gives two
    // entries.
    const auto call = [&program](std::initializer_list<const char *> arguments) {
        QStringList list {program};
        for (const char *argument : arguments)
            list << QString::fromLatin1(argument);
        return list;
    };
    QTest::newRow("empty list") << QStringList() << false;
    QTest::newRow("no arguments") << call({}) << false;
    // The first entry is the program's name and doesn't count, whatever it looks like.
    QTest::newRow("program name itself is -d") << QStringList {QStringLiteral("-d")} << false;
    QTest::newRow("d") << call({"d"}) << false;
    QTest::newRow("--d") << call({"--d"}) << false;
    QTest::newRow("-D") << call({"-D"}) << false;
    QTest::newRow("lone hyphen") << call({"-"}) << false;
    QTest::newRow("empty argument") << call({""}) << false;
    QTest::newRow("-d") << call({"-d"}) << true;
    QTest::newRow("-dev") << call({"-dev"}) << true;
    QTest::newRow("-d2") << call({"-d2"}) << true;
    QTest::newRow("-debug") << call({"-debug"}) << true;
    QTest::newRow("several") << call({"-d", "-dev"}) << true;
    QTest::newRow("after other arguments") << call({"x", "--d", "-d"}) << true;

    // Qt's options, which X11 takes out of the list and other platforms leave in it.
    QTest::newRow("-display :1") << call({"-display", ":1"}) << false;
    QTest::newRow("--display :1") << call({"--display", ":1"}) << false;
    QTest::newRow("-display last") << call({"x", "-display"}) << false;
    // Here "-dev" is the value of -name, not an option of its own.
    QTest::newRow("-name -dev") << call({"-name", "-dev"}) << false;
    QTest::newRow("-title -d") << call({"-title", "-d"}) << false;
    QTest::newRow("-dograb") << call({"-dograb"}) << false;
    // The value ":1" is passed over with its option, and the search goes on to find "-d".
    QTest::newRow("-d after -display :1") << call({"-display", ":1", "-d"}) << true;
    QTest::newRow("-dev after -platform offscreen") << call({"-platform", "offscreen", "-dev"}) << true;
}

void TestCommandLine::developerMode()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, expected);
    QCOMPARE(developerModeRequested(arguments), expected);
}

void TestCommandLine::argumentsQtLeaves()
{
    // The application object below was given only Qt's options, as in "qpix-updater -display :1 -name -dev".
    const QStringList left = QCoreApplication::arguments();
    // Shows that Qt did process the vector from main().
    QVERIFY2(!left.contains(QStringLiteral("-platform")), qPrintable(left.join(QLatin1Char(' '))));
    QVERIFY2(!developerModeRequested(left), qPrintable(left.join(QLatin1Char(' '))));
}

int main(int argc, char *argv[])
{
    // Built the way the program's main builds it; the test's own options stay with QTest.
    char platform[] = "-platform", offscreen[] = "offscreen", display[] = "-display", screen[] = ":1",
         name[] = "-name", dev[] = "-dev";
    // QApplication edits the vector and the count in place and keeps referring to them, so both
    // are writable locals that outlive it.
    char *qtArgv[] = {argv[0], platform, offscreen, display, screen, name, dev, nullptr};
    // Counts the program name and six options, without the closing null.
    int qtArgc = 7;
    QApplication app(qtArgc, qtArgv);
    TestCommandLine test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_commandline.moc"
