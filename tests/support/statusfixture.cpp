/*
 * Attaches a recorder to the window's discovery thread and copies the status line whenever a
 * message box is about to be answered.
 */
#include "statusfixture.h"

#include <QPixmap>

StatusFixture::StatusFixture(const VirtualQpix::Config &config, int pauseMs)
    : WindowFixture(config, false, pauseMs)
    , mDiscovery(std::make_unique<SignalRecorder>(window().discoverThread()))
{
    answerer().onMessageBox(
        [this](QMessageBox *, const DialogAnswerer::Dialog &) { mStatusAtDialog = status(); });
}

StatusFixture::~StatusFixture()
{
    // Called in the destructor body, while the recorder and the noted status that the callbacks
    // use still exist.
    endWindow();
}

QImage StatusFixture::devicePicture() const
{
    return window().qpixUi().mImageMainLabel->pixmap(Qt::ReturnByValue).toImage();
}

QImage StatusFixture::noDevicePicture() const
{
    return window().unknownUi().mImageMainLabel->pixmap(Qt::ReturnByValue).toImage();
}

QImage StatusFixture::resourceImage(const char *path)
{
    return QPixmap(QString::fromLatin1(path)).toImage();
}
