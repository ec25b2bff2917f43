/*
 * Builds real MainWindow objects and compares their menus, geometry, start-up state, slot table
 * and thread handling with fixed values. Each test makes its own window, so no widget state passes
 * from one test to the next; what they share is the metatype registration done once in
 * initTestCase. Functions ending in _data supply the rows for the test of the same name. The tests
 * that start the window's own threads cut those threads' signals to the window first, then hold or
 * stop the threads and count what happened.
 */
#include "commandline.h"
#include "mainwindow.h"
#include "moduleinfo.h"
#include "startup.h"

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// One menu entry as it must appear. compareMenu checks these two texts and adds what holds for
// each entry alike: no shortcut, and the window as parent.
struct ExpectedAction
{
    QString text;
    QString statusTip;
};

// The title has to match with its ampersand: "&Help" is found, "Help" is not. An unknown title
// gives an empty list, which compareMenu then reports as a difference in size.
QList<QAction *> menuActions(const MainWindow &window, const QString &title)
{
    for (QAction *entry : window.menuBar()->actions()) {
        if (entry->text() == title && entry->menu())
            return entry->menu()->actions();
    }
    return {};
}

// A failing QCOMPARE or QVERIFY returns from this helper, not from the test that called it. The
// test is marked as failed, but its next statements still run.
void compareMenu(const MainWindow &window, const QString &title, const QList<ExpectedAction> &expected)
{
    const QList<QAction *> actions = menuActions(window, title);
    // The sizes have to agree before the loop, which counts over the actual entries and would
    // otherwise read past the end of a shorter expected list.
    QCOMPARE(actions.size(), expected.size());
    for (int i = 0; i < actions.size(); ++i) {
        QCOMPARE(actions.at(i)->text(), expected.at(i).text);
        QCOMPARE(actions.at(i)->statusTip(), expected.at(i).statusTip);
        QVERIFY(actions.at(i)->shortcut().isEmpty());
        QCOMPARE(actions.at(i)->parent(), &window);
    }
}

// The order is fixed: indexes 0 to 3 are the four version fields and 4 is the summary label.
// startupState depends on it when it takes mid(0, 4) for the versions.
QStringList deviceFields(const MainWindow &window)
{
    const Ui::QpixUi &ui = window.qpixUi();
    return {ui.mUpdateCurrVersionCPULineEdit->text(), ui.mUpdateCurrVersionFPGALineEdit->text(),
        ui.mUpdateToVersionCPULineEdit->text(), ui.mUpdateToVersionFPGALineEdit->text(),
        ui.mVersionsLabel->text()};
}

} // namespace

// QtTest runs the private slots in the order declared here, with initTestCase ahead of the first
// test. A _data slot is not a test of its own; it runs just before its namesake and fills the
// table of rows.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void menus_data();
    void menus();
    void windowSizeIsFixed();
    void contentsSitBelowMenuBar();
    void startupState();
    void slotTable_data();
    void slotTable();
    void workerSignalsReachTheWindowQueued();
    void refreshShowsConnectedDevice();
    void scanButtonStartsOneDiscovery();
    void destroyingWindowEndsThreads();
    void messageBoxTakesWindowStyle();
};

// The names have to be spelled as in the signals' signatures, because a queued connection looks
// its argument types up by that text. Registration must therefore come before any worker signal is
// emitted.
void TestMainWindow::initTestCase()
{
    // The program registers these at start-up; queued worker signals cannot carry them otherwise.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
}

void TestMainWindow::menus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("developer");

    // Element 0 is the program's own name, as in argv, so the arguments that count begin at index
    // 1.
    const QString program = QStringLiteral("qpix-updater");
    QTest::newRow("no arguments") << QStringList {program} << false;
    // Near misses that must leave developer mode off: no dash, two dashes, and a capital letter.
    QTest::newRow("d --d -D") << QStringList {program, QStringLiteral("d"), QStringLiteral("--d"),
        QStringLiteral("-D")} << false;
    QTest::newRow("-d") << QStringList {program, QStringLiteral("-d")} << true;
    // The option counts at any position, here after an unrelated argument, and -dev works as well
    // as -d.
    QTest::newRow("-dev after another argument")
        << QStringList {program, QStringLiteral("x"), QStringLiteral("-dev")} << true;
}

// Each row goes through developerModeRequested and from there into the constructor, so both the
// reading of the arguments and its effect on the menu bar are checked. Comparing the titles as one
// list also fixes their order, with &Developer before &Help.
void TestMainWindow::menus()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, developer);

    const MainWindow window(developerModeRequested(arguments));
    QCOMPARE(window.developerMode(), developer);

    QStringList titles;
    for (QAction *entry : window.menuBar()->actions())
        titles << entry->text();
    const QStringList expectedTitles = developer
        ? QStringList {QStringLiteral("&Developer"), QStringLiteral("&Help")}
        : QStringList {QStringLiteral("&Help")};
    QCOMPARE(titles, expectedTitles);

    compareMenu(window, QStringLiteral("&Help"),
        {{QStringLiteral("&About"), QStringLiteral("Show the application's About box")},
            {QStringLiteral("&Q-PIX Manual"), QStringLiteral("Open Converter Manual")}});
    if (developer) {
        compareMenu(window, QStringLiteral("&Developer"),
            {{QStringLiteral("&Program S/N"), QStringLiteral("Program the QPIX's Serial Number")},
                {QStringLiteral("&Update With..."), QStringLiteral("Select a particular update")}});
    }
}

// fixWindowHeight adds the menu bar's height to the form's 509 and sets minimum and maximum to the
// same size. With a bar of 22 pixels, for example, the window is held at 709 x 531.
void TestMainWindow::windowSizeIsFixed()
{
    MainWindow window(false);
    const int menuBarHeight = window.menuBar()->height();
    // With a height of zero the sums below would hold even if no room had been added.
    QVERIFY(menuBarHeight > 0);
    QCOMPARE(window.size(), QSize(709, 509));

    fixWindowHeight(window);
    const QSize fixedSize(709, 509 + menuBarHeight);
    QCOMPARE(window.minimumSize(), fixedSize);
    QCOMPARE(window.maximumSize(), fixedSize);

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), fixedSize);
    // QWidget clamps a requested size to its minimum and maximum, which are equal here, so asking
    // for 900 x 900 changes nothing.
    window.resize(900, 900);
    QCOMPARE(window.size(), fixedSize);
    QCOMPARE(window.windowTitle(), QStringLiteral("ODREX Q-PIX Updater"));
    QCOMPARE(window.objectName(), QStringLiteral("MainWindowUi"));
}

// The two pages and the status label move down by the height of the menu bar, the label for
// instance from y = 480 to 480 + shift. These checks run before fixWindowHeight, so they show that
// the constructor alone moves the contents.
void TestMainWindow::contentsSitBelowMenuBar()
{
    MainWindow window(true);
    const int shift = window.menuBar()->height();
    const Ui::MainWindowUi &main = window.mainUi();
    QCOMPARE(main.mQpixWidget->geometry(), QRect(0, shift, 709, 470));
    QCOMPARE(main.mUnknownWidget->geometry(), QRect(0, shift, 709, 470));
    QCOMPARE(main.appStatusLabel->geometry(), QRect(20, 480 + shift, 680, 31));

    // The pages are filled after the shift, so their own widgets keep the form's positions.
    QCOMPARE(window.unknownUi().mImageMainLabel->geometry(), QRect(128, 90, 441, 253));
    QCOMPARE(window.unknownUi().detectDevicesPushButton->geometry(), QRect(254, 390, 201, 51));
    QCOMPARE(window.qpixUi().mGroupBox->geometry(), QRect(20, 277, 671, 193));
    QCOMPARE(window.qpixUi().mImageMainLabel->geometry(), QRect(128, 2, 441, 253));
    QCOMPARE(window.qpixUi().mUpdatePushButton->geometry(), QRect(530, 100, 91, 32));

    // Fixing the height and showing the window must not move anything a second time: the bar stays
    // at y = 0 and the page at the same offset.
    fixWindowHeight(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.menuBar()->y(), 0);
    QCOMPARE(main.mUnknownWidget->y(), shift);
}

// Looks at the window as the constructor left it, and only at the end triggers a refresh. The
// refresh timer is active all along, but this test never runs the event loop, so the timer cannot
// fire in between.
void TestMainWindow::startupState()
{
    MainWindow window(false);
    const Ui::MainWindowUi &main = window.mainUi();
    // isHidden tells whether a page itself was hidden. isVisible would be false for both pages,
    // since the window is not shown here.
    QVERIFY(!main.mUnknownWidget->isHidden());
    QVERIFY(main.mQpixWidget->isHidden());
    QCOMPARE(main.appStatusLabel->text(), QString());

    // QPixmap has no equality operator, so both sides are compared as QImage. The null check keeps
    // a missing resource from matching a label that has no picture.
    const QImage noDevice = QPixmap(QStringLiteral(":/gui/media/png/qpixNone.png")).toImage();
    QVERIFY(!noDevice.isNull());
    QCOMPARE(window.unknownUi().mImageMainLabel->pixmap(Qt::ReturnByValue).toImage(), noDevice);

    const Ui::QpixUi &device = window.qpixUi();
    QCOMPARE(device.mUpdateProgressMessageLabel->text(), QString());
    QCOMPARE(device.mUpdateProgressProgressBar->minimum(), 0);
    QCOMPARE(device.mUpdateProgressProgressBar->maximum(), 100);
    QCOMPARE(device.mUpdateProgressProgressBar->value(), 0);

    QVERIFY(!window.discoverThread().isRunning());
    QVERIFY(!window.updateThread().isRunning());
    QVERIFY(!window.disconnectDetectThread().isRunning());
    QCOMPARE(window.updatePhase(), 0);
    QVERIFY(!window.moduleInfo()->isConnected());
    QCOMPARE(window.moduleInfo()->moduleType(), uint32_t(0xFFFF));

    QVERIFY(window.refreshTimer()->isActive());
    QVERIFY(!window.refreshTimer()->isSingleShot());
    QCOMPARE(window.refreshTimer()->interval(), 2000);
    QCOMPARE(window.refreshTimer()->parent(), &window);

    // A refresh without a connected device leaves the device page as the form made it.
    const QStringList before = deviceFields(window);
    const QString initial = QStringLiteral("0.0");
    QCOMPARE(before.mid(0, 4), (QStringList {initial, initial, initial, initial}));
    // invokeMethod returns false when no slot has this name, so a renamed slot fails here too.
    // Caller and window share a thread, so the slot has finished when the next line reads the
    // fields.
    QVERIFY(QMetaObject::invokeMethod(&window, "mUpdateQpixUI"));
    QCOMPARE(deviceFields(window), before);
    QVERIFY(window.refreshTimer()->isActive());
}

// A row's tag is the slot's position among MainWindow's own methods, and slotTable turns it back
// into a number. The rows must keep the order of the slot declarations, and a new slot needs a row
// here as well as a higher count there.
void TestMainWindow::slotTable_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArray>("returnType");
    QTest::addColumn<int>("access");
    QTest::addColumn<QByteArrayList>("parameterNames");

    // newRow accepts a value only if its type is that of the column, and the access column is int.
    // That is why the enum value is stored as int here and cast in the two private rows.
    const int pub = QMetaMethod::Public;
    const QByteArray v("void");
    const QByteArray b("bool");
    QTest::newRow("0") << QByteArray("PostAppStatusMessage(QString)") << v << pub
                       << QByteArrayList {"message"};
    QTest::newRow("1") << QByteArray("PostConnectionStatus(QString,int)") << v << pub
                       << QByteArrayList {"message", "code"};
    QTest::newRow("2") << QByteArray("PostUpdateProgressAmount(int)") << v << pub
                       << QByteArrayList {"progress"};
    QTest::newRow("3") << QByteArray("PostFPGAUpdateComplete(QString,ErrorCodes)") << v << pub
                       << QByteArrayList {"message", "success"};
    QTest::newRow("4") << QByteArray("updateDevicePressed()") << v << pub << QByteArrayList();
    QTest::newRow("5") << QByteArray("PostModuleVersion(uint32_t,uint32_t,uint32_t,uint32_t)") << v << pub
                       << QByteArrayList {"fx3Major", "fx3Minor", "fpgaMajor", "fpgaMinor"};
    QTest::newRow("6") << QByteArray("PostModuleType(uint32_t)") << v << pub << QByteArrayList {"moduleType"};
    QTest::newRow("7") << QByteArray("PostModuleSerial(QString)") << v << pub << QByteArrayList {"sn"};
    QTest::newRow("8") << QByteArray("mUpdateQpixUI()") << v << pub << QByteArrayList();
    QTest::newRow("9") << QByteArray("About()") << b << pub << QByteArrayList();
    QTest::newRow("10") << QByteArray("Manual()") << b << pub << QByteArrayList();
    QTest::newRow("11") << QByteArray("ConfigManual()") << b << pub << QByteArrayList();
    QTest::newRow("12") << QByteArray("ProgramSerialNumber()") << b << pub << QByteArrayList();
    QTest::newRow("13") << QByteArray("ChooseUpdateFiles()") << b << pub << QByteArrayList();
    QTest::newRow("14") << QByteArray("qpixUpdateButtonPressed()") << v << int(QMetaMethod::Private)
                        << QByteArrayList();
    QTest::newRow("15") << QByteArray("findDevicePressed()") << v << int(QMetaMethod::Private)
                        << QByteArrayList();
}

void TestMainWindow::slotTable()
{
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, returnType);
    QFETCH(int, access);
    QFETCH(QByteArrayList, parameterNames);

    const QMetaObject &meta = MainWindow::staticMetaObject;
    // Sixteen slots and nothing else: no signals, no invokables.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 16);
    const int index = QString::fromLatin1(QTest::currentDataTag()).toInt();
    // methodOffset is the number of inherited methods, so row "4" reads MainWindow's fifth own
    // method, updateDevicePressed().
    const QMetaMethod method = meta.method(meta.methodOffset() + index);
    QCOMPARE(method.methodType(), QMetaMethod::Slot);
    QCOMPARE(method.methodSignature(), signature);
    QCOMPARE(QByteArray(method.typeName()), returnType);
    QCOMPARE(int(method.access()), access);
    QCOMPARE(method.parameterNames(), parameterNames);
}

// The signals come from a thread other than the window's, so each becomes an event for the GUI
// thread. Events for one receiver arrive in the order they were posted, and the status message is
// emitted last. Once its text shows, the type, versions and serial number have been recorded as
// well.
void TestMainWindow::workerSignalsReachTheWindowQueued()
{
    MainWindow window(false);
    DiscoverThread &discovery = window.discoverThread();
    std::unique_ptr<QThread> worker(QThread::create([&discovery] {
        emit discovery.PostModuleType(0x15AE);
        emit discovery.PostModuleVersion(1, 1, 1, 8);
        emit discovery.PostModuleSerial(QStringLiteral("0012345678"));
        emit discovery.PostAppStatusMessage(QStringLiteral("Q-PIX connected!"));
    }));
    worker->start();
    // Waiting for the worker blocks this thread without running its event loop, so the posted
    // calls are still pending at the next check.
    QVERIFY(worker->wait(10000));
    // Nothing arrives before the GUI thread's event loop runs: the calls were queued.
    QCOMPARE(window.mainUi().appStatusLabel->text(), QString());
    // QTRY_COMPARE processes events while it polls, and that is what delivers the queued calls.
    QTRY_COMPARE(window.mainUi().appStatusLabel->text(), QStringLiteral("Q-PIX connected!"));
    QCOMPARE(window.moduleInfo()->moduleType(), uint32_t(0x15AE));
    QCOMPARE(window.moduleInfo()->cpuVersion(), QStringLiteral("1.1"));
    QCOMPARE(window.moduleInfo()->fpgaVersion(), QStringLiteral("1.8"));
    QCOMPARE(window.moduleInfo()->serial(), QStringLiteral("0012345678"));
    // Recording the device changes no widget until the next refresh.
    QCOMPARE(window.qpixUi().mUpdateCurrVersionCPULineEdit->text(), QStringLiteral("0.0"));
}

void TestMainWindow::refreshShowsConnectedDevice()
{
    MainWindow window(false);
    window.moduleInfo()->setVersions(1, 1, 1, 8);
    window.moduleInfo()->setSerial(QStringLiteral("0123456789"));
    window.moduleInfo()->setConnected(true);
    // The long interval does two things: the timer cannot fire by itself during the test, and
    // finding 2000 further down proves that the refresh set the interval again.
    window.refreshTimer()->start(60000);

    QVERIFY(QMetaObject::invokeMethod(&window, "mUpdateQpixUI"));
    const Ui::QpixUi &ui = window.qpixUi();
    QCOMPARE(ui.mVersionsLabel->text(),
        QStringLiteral("CPU Version: 1.1      FPGA Version: 1.8      Serial Number: 0123456789 "));
    QCOMPARE(ui.mUpdateCurrVersionCPULineEdit->text(), QStringLiteral("1.1"));
    QCOMPARE(ui.mUpdateCurrVersionFPGALineEdit->text(), QStringLiteral("1.8"));
    QCOMPARE(ui.mUpdateToVersionCPULineEdit->text(), QStringLiteral("1.2"));
    QCOMPARE(ui.mUpdateToVersionFPGALineEdit->text(), QStringLiteral("1.9"));
    QCOMPARE(window.refreshTimer()->interval(), 2000);
    QVERIFY(window.refreshTimer()->isActive());

    // After a disconnect the page keeps the last device's values.
    window.moduleInfo()->setConnected(false);
    // A new serial number is recorded while disconnected, so a refresh that ignored the connection
    // state would show up in the label.
    window.moduleInfo()->setSerial(QStringLiteral("9999999999"));
    QVERIFY(QMetaObject::invokeMethod(&window, "mUpdateQpixUI"));
    QVERIFY(ui.mVersionsLabel->text().contains(QStringLiteral("0123456789")));
}

void TestMainWindow::scanButtonStartsOneDiscovery()
{
    MainWindow window(false);
    DiscoverThread &discovery = window.discoverThread();
    // Only the thread's start matters here; its reports would open dialogs.
    discovery.disconnect(&window);

    // Hold the thread between start and run so the second press surely meets a running scan.
    QSemaphore release;
    // Raised in the scan's thread and read in this one, hence atomic.
    std::atomic<int> starts {0};
    // started is emitted in the new thread before run() begins, and the direct connection makes
    // the lambda run there. An automatic connection would queue it to the GUI thread, where
    // discovery lives, and acquire() would then block the test itself.
    connect(
        &discovery, &QThread::started, &discovery,
        [&] {
            ++starts;
            release.acquire();
        },
        Qt::DirectConnection);

    window.unknownUi().detectDevicesPushButton->click();
    QVERIFY(discovery.isRunning());
    window.unknownUi().detectDevicesPushButton->click();
    QTRY_COMPARE(starts.load(), 1);

    // The request is made while the thread is still held, so it is already set when run() begins.
    // Released first, the scan could go on for a while before it noticed.
    discovery.requestInterruption();
    release.release();
    QVERIFY(discovery.wait(30000));
    QCOMPARE(starts.load(), 1);
    // The thread's signals are cut off from the window, so a change seen here could only come from
    // the clicks themselves.
    QCOMPARE(window.mainUi().appStatusLabel->text(), QString());
    QVERIFY(window.mainUi().mQpixWidget->isHidden());
}

// Destroying the window has to stop both threads and wait for them. The counter is read right
// after reset(), so a thread that ended later would be missed and fail the test.
void TestMainWindow::destroyingWindowEndsThreads()
{
    auto window = std::make_unique<MainWindow>(false);
    window->discoverThread().disconnect(window.get());
    window->disconnectDetectThread().disconnect(window.get());
    // A pause far longer than the test's bound: only the stop request can end the scan in time.
    window->discoverThread().setPauseMs(600000);

    std::atomic<int> finished {0};
    // The threads are of two classes, so the casts give the list one element type. The direct
    // connection counts finished inside the ending thread; a queued call would need an event loop
    // that does not run here.
    for (QThread *thread : {static_cast<QThread *>(&window->discoverThread()),
             static_cast<QThread *>(&window->disconnectDetectThread())})
        connect(
            thread, &QThread::finished, thread, [&finished] { ++finished; }, Qt::DirectConnection);

    window->unknownUi().detectDevicesPushButton->click();
    window->disconnectDetectThread().start();

    QElapsedTimer clock;
    clock.start();
    window.reset();
    QCOMPARE(finished.load(), 2);
    // One minute lies far above a prompt stop and far below the ten-minute pause, so a slow
    // machine does not fail the test but a pause that is waited out does.
    QVERIFY2(clock.elapsed() < 60000, "the window waited for a scan pause instead of stopping the thread");
}

void TestMainWindow::messageBoxTakesWindowStyle()
{
    MainWindow window(false);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Title"), QStringLiteral("<p>Text</p>"),
        QMessageBox::Ok, &window);
    // The box takes its colours and font from its parent, the window. ensurePolished applies them
    // without showing the box; before that, palette and font may still hold the defaults.
    box.ensurePolished();
    QCOMPARE(box.palette().color(box.backgroundRole()), QColor(35, 35, 35));
    QCOMPARE(box.palette().color(box.foregroundRole()), QColor(175, 175, 175));
    QCOMPARE(box.font().pointSize(), 11);
}

// Widgets need a QApplication, which this macro creates; the guiless variant used by the other
// tests would not do.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
