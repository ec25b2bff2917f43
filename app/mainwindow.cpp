/*
 * Builds the main window and connects its worker threads, sessions and forms to its slots. The
 * constructor sets up the outer form and menus, then the two page forms inside their containers,
 * and leaves the window on the page for no device. From then on signals and the refresh timer
 * drive it. The destructor stops the threads before the members that hold them go.
 */
#include "mainwindow.h"

#include "moduleinfo.h"
#include "winhid.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

namespace {

constexpr int ProgressMinimum = 0;
constexpr int ProgressMaximum = 100;
} // namespace

MainWindow::MainWindow(bool developerMode, QWidget *parent)
    : QMainWindow(parent)
{
    mMainUi.setupUi(this);

    // Without developer mode these three pointers stay null, so code that uses them must check
    // first.
    if (developerMode) {
        mDeveloperMenu = menuBar()->addMenu(tr("&Developer"));
        mProgramSerialAction = new QAction(tr("&Program S/N"), this);
        mProgramSerialAction->setStatusTip(tr("Program the QPIX's Serial Number"));
        connect(mProgramSerialAction, &QAction::triggered, this, &MainWindow::ProgramSerialNumber);
        mUpdateWithAction = new QAction(tr("&Update With..."), this);
        mUpdateWithAction->setStatusTip(tr("Select a particular update"));
        connect(mUpdateWithAction, &QAction::triggered, this, &MainWindow::ChooseUpdateFiles);
        mDeveloperMenu->addAction(mProgramSerialAction);
        mDeveloperMenu->addAction(mUpdateWithAction);
    }
    mDeveloperMode = developerMode;

    // The form places its widgets from y = 0; the menu bar takes that strip, so everything moves below it.
    const int menuBarHeight = menuBar()->height();
    // Taken before the page forms are set up, so their widgets are not in the list. They need no
    // shift of their own: their positions are relative to containers that have moved already.
    const QList<QWidget *> descendants = findChildren<QWidget *>();
    for (QWidget *widget : descendants)
        widget->move(widget->x(), widget->y() + menuBarHeight);

    mHelpMenu = menuBar()->addMenu(tr("&Help"));
    mAboutAction = new QAction(tr("&About"), this);
    mAboutAction->setStatusTip(tr("Show the application's About box"));
    connect(mAboutAction, &QAction::triggered, this, &MainWindow::About);
    mManualAction = new QAction(tr("&Q-PIX Manual"), this);
    mManualAction->setStatusTip(tr("Open Converter Manual"));
    connect(mManualAction, &QAction::triggered, this, &MainWindow::Manual);
    mHelpMenu->addAction(mAboutAction);
    mHelpMenu->addAction(mManualAction);

    // The first call into the HID library happens here, on the GUI thread.
    hidDevice.enumerate();
    mQpixUi.setupUi(mMainUi.mQpixWidget);
    mUnknownUi.setupUi(mMainUi.mUnknownWidget);

    mMainUi.mQpixWidget->hide();
    connect(mQpixUi.mUpdatePushButton, &QPushButton::clicked, this, &MainWindow::qpixUpdateButtonPressed);
    mQpixUi.mUpdateProgressMessageLabel->clear();
    mQpixUi.mUpdateProgressProgressBar->setRange(ProgressMinimum, ProgressMaximum);
    mRefreshTimer = new QTimer(this);
    // Started before its timeout is connected further down. No tick is lost, since the timer fires
    // from the event loop, which cannot run until the constructor has returned.
    mRefreshTimer->start(RefreshIntervalMs);

    connect(mUnknownUi.detectDevicesPushButton, &QPushButton::clicked, this, &MainWindow::findDevicePressed);
    // These connections choose their type at each emit: a signal emitted on a worker thread is
    // queued, and its slot runs on the GUI thread, where widgets may be touched. Queued arguments
    // need registered types, which main sees to for uint32_t and ErrorCodes.
    connect(&mDiscoverThread, &DiscoverThread::PostAppStatusMessage, this, &MainWindow::PostAppStatusMessage);
    connect(&mDiscoverThread, &DiscoverThread::PostConnectionStatus, this, &MainWindow::PostConnectionStatus);
    connect(&mDiscoverThread, &DiscoverThread::PostModuleVersion, this, &MainWindow::PostModuleVersion);
    connect(&mDiscoverThread, &DiscoverThread::PostModuleType, this, &MainWindow::PostModuleType);
    connect(&mDiscoverThread, &DiscoverThread::PostModuleSerial, this, &MainWindow::PostModuleSerial);
    connect(&mUnit.session(), &UpdateSession::progress, this, &MainWindow::PostUpdateProgressAmount);
    connect(&mUnit.session(), &UpdateSession::phaseComplete, this, &MainWindow::PostFPGAUpdateComplete);
    // The question goes first, so the user is not left to answer about an update that has ended;
    // the device is released after that.
    connect(&mUnit.session(), &UpdateSession::finished, this, [this] {
        dismissStopQuestion();
        releaseDevice();
    });
    // The same slot serves the discovery thread, so connection changes from either source are
    // handled in one place.
    connect(&mDisconnectDetectThread, &DisconnectDetectThread::PostConnectionStatus, this,
        &MainWindow::PostConnectionStatus);
    connect(mRefreshTimer, &QTimer::timeout, this, &MainWindow::mUpdateQpixUI);
    connect(&mRepairSession, &RepairSession::stepChanged, this, &MainWindow::onRepairStep);
    connect(&mRepairSession, &RepairSession::loadProgress, this, &MainWindow::PostUpdateProgressAmount);
    connect(&mRepairSession, &RepairSession::connected, this, &MainWindow::onRepairConnected);
    connect(&mRepairSession, &RepairSession::finished, this, &MainWindow::onRepairFinished);

    mMainUi.mUnknownWidget->show();
    mMainUi.mQpixWidget->hide();
    showPicture(mUnknownUi.mImageMainLabel, DevicePicture::NoDevice);
    // The device page's form draws the same picture; it is named here.
    showPicture(mQpixUi.mImageMainLabel, DevicePicture::NoDevice);

    mUpdatePhase = 0;
    mModuleInfo = std::make_unique<ModuleInfo>();
}

// Blocks the GUI thread until the threads have returned, so each must react to stop() soon or
// closing the program hangs.
MainWindow::~MainWindow()
{
    // A thread object must not die while its thread runs; ask all four first so they wind down together.
    mUnit.thread().stop();
    mRepairSession.thread().stop();
    mDiscoverThread.stop();
    mDisconnectDetectThread.stop();
    mUnit.thread().wait();
    mRepairSession.thread().wait();
    mDiscoverThread.wait();
    mDisconnectDetectThread.wait();
}

int MainWindow::warnUser(const QString &title, const QString &text, int buttons)
{
    // The text is read as HTML, so callers must escape file names and other outside text. exec()
    // runs its own event loop: timers and queued signals are still handled while the box is open,
    // and state checked before the call may have changed after it.
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::StandardButtons(buttons), this);
    box.setTextFormat(Qt::RichText);
    return box.exec();
}
