#include "statusfixture.h"

#include "moduleinfo.h"
#include "threadshutdown.h"

#include <QElapsedTimer>
#include <QPixmap>
#include <QtTest>

#include <atomic>

StatusFixture::StatusFixture(const VirtualQpix::Config &config, int pauseMs)
    : mWindow(std::make_unique<MainWindow>(false))
{
    // The program registers these at start-up; queued worker signals cannot carry them otherwise.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<ErrorCodes>("ErrorCodes");
    VirtualQpix::reset(config);
    mWindow->discoverThread().setPauseMs(pauseMs);
    mWindow->disconnectDetectThread().setPauseMs(pauseMs);
    mDiscovery = std::make_unique<SignalRecorder>(mWindow->discoverThread());
    mAnswerer.onMessageBox(
        [this](QMessageBox *, const DialogAnswerer::Dialog &) { mStatusAtDialog = status(); });
}

StatusFixture::~StatusFixture()
{
    mWindow.reset();
    VirtualQpix::reset(devices(VirtualQpix::DeviceSet::None));
}

bool StatusFixture::destroyWindow(qint64 *elapsedMs)
{
    MainWindow *window = mWindow.get();
    const ShutdownResult result = destroyOwnerOfThreads([this] { mWindow.reset(); },
        {&window->discoverThread(), &window->disconnectDetectThread(), &window->updateThread()});
    *elapsedMs = result.elapsedMs;
    return result.running > 0 && result.finished == result.running;
}

void StatusFixture::pressScan()
{
    mWindow->unknownUi().detectDevicesPushButton->click();
}

bool StatusFixture::scanUntilConnected()
{
    pressScan();
    return QTest::qWaitFor([this] { return mWindow->moduleInfo()->isConnected(); }, ReportTimeoutMs);
}

QString StatusFixture::status() const
{
    return mWindow->mainUi().appStatusLabel->text();
}

bool StatusFixture::showsDevicePage() const
{
    const Ui::MainWindowUi &ui = mWindow->mainUi();
    // Both pages are told apart by visibility flags; the window itself is never shown.
    return !ui.mQpixWidget->isHidden() && ui.mUnknownWidget->isHidden();
}

bool StatusFixture::showsNoDevicePage() const
{
    const Ui::MainWindowUi &ui = mWindow->mainUi();
    return ui.mQpixWidget->isHidden() && !ui.mUnknownWidget->isHidden();
}

QImage StatusFixture::devicePicture() const
{
    return mWindow->qpixUi().mImageMainLabel->pixmap(Qt::ReturnByValue).toImage();
}

QImage StatusFixture::noDevicePicture() const
{
    return mWindow->unknownUi().mImageMainLabel->pixmap(Qt::ReturnByValue).toImage();
}

VirtualQpix::Config StatusFixture::devices(VirtualQpix::DeviceSet set)
{
    VirtualQpix::Config config;
    config.devices = set;
    return config;
}

QImage StatusFixture::resourceImage(const char *path)
{
    return QPixmap(QString::fromLatin1(path)).toImage();
}
