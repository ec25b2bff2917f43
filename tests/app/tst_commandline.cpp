#include "commandline.h"

#include "qpixversion.h"

#include <QApplication>
#include <QProcess>
#include <QtTest>

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void developerMode_data();
    void developerMode();
    void argumentsQtLeaves();
    void request_data();
    void request();
    void answeredWithoutDisplay_data();
    void answeredWithoutDisplay();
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

void TestCommandLine::request_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("expected");

    const auto call = [](std::initializer_list<const char *> arguments) {
        QStringList list {QStringLiteral("qpix-updater")};
        for (const char *argument : arguments)
            list << QString::fromLatin1(argument);
        return list;
    };
    const int window = int(CommandLineRequest::Window);
    const int help = int(CommandLineRequest::Help);
    const int version = int(CommandLineRequest::Version);
    QTest::newRow("no arguments") << call({}) << window;
    QTest::newRow("-d") << call({"-d"}) << window;
    QTest::newRow("--help") << call({"--help"}) << help;
    QTest::newRow("-h") << call({"-h"}) << help;
    QTest::newRow("--version") << call({"--version"}) << version;
    QTest::newRow("-v") << call({"-v"}) << version;
    QTest::newRow("-d --help") << call({"-d", "--help"}) << help;
    QTest::newRow("first one counts") << call({"--version", "--help"}) << version;
    QTest::newRow("after Qt's option and its value") << call({"-platform", "xcb", "--help"}) << help;
    // A window title or a display name is the option's value, not a request.
    QTest::newRow("value of -title") << call({"-title", "--help"}) << window;
    QTest::newRow("value of --name") << call({"--name", "-v"}) << window;
    QTest::newRow("-help is not --help") << call({"-help"}) << window;
    QTest::newRow("--helpme") << call({"--helpme"}) << window;
    QTest::newRow("-vd") << call({"-vd"}) << window;
    QTest::newRow("program name itself") << QStringList {QStringLiteral("--help")} << window;
}

void TestCommandLine::request()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, expected);
    QCOMPARE(int(commandLineRequest(arguments)), expected);
}

void TestCommandLine::answeredWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("output");

    const QString version = QStringLiteral("qpix-updater " QPIX_VERSION_STRING "\n");
    QTest::newRow("--help") << QStringList {QStringLiteral("--help")} << commandLineHelpText();
    QTest::newRow("-h") << QStringList {QStringLiteral("-h")} << commandLineHelpText();
    QTest::newRow("--version") << QStringList {QStringLiteral("--version")} << commandLineVersionText();
    QTest::newRow("-d -v") << QStringList {QStringLiteral("-d"), QStringLiteral("-v")}
                           << commandLineVersionText();
    // The window needs a display, so this row shows that the others really ran without one.
    QTest::newRow("window") << QStringList() << QString();
    QVERIFY(commandLineVersionText().startsWith(version));
    QVERIFY(commandLineHelpText().startsWith(QLatin1String("Usage: qpix-updater [-d]")));
}

void TestCommandLine::answeredWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    // The desktop's platform, which cannot start here: only an answer given before it succeeds.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Where a core file of the failing row would land, if this machine writes them.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    QProcess program;
    program.setWorkingDirectory(work.path());
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(QPIX_UPDATER_PATH), arguments);
    QVERIFY(program.waitForStarted());
    program.closeWriteChannel();
    QVERIFY(program.waitForFinished(60000));
    const QString printed = QString::fromLocal8Bit(program.readAllStandardOutput());
    if (output.isEmpty()) {
        QVERIFY(program.exitStatus() == QProcess::CrashExit || program.exitCode() != 0);
        return;
    }
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(printed, output);
    QCOMPARE(program.readAllStandardError(), QByteArray());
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
