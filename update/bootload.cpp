#include "bootload.h"

#include "fx3bootloader.h"

#include <QFile>

namespace {

// Far above any CPU image the flash's CPU area takes; nothing bigger is read.
constexpr qint64 MaxCpuImageBytes = 1024 * 1024;

RepairFailure causeOf(Fx3BootLoader::Failure failure)
{
    switch (failure) {
    case Fx3BootLoader::Failure::None:
        return RepairFailure::None;
    case Fx3BootLoader::Failure::Stopped:
        return RepairFailure::Stopped;
    case Fx3BootLoader::Failure::PermissionDenied:
        return RepairFailure::PermissionDenied;
    case Fx3BootLoader::Failure::NotFound:
    case Fx3BootLoader::Failure::DeviceLost:
        return RepairFailure::DeviceLost;
    case Fx3BootLoader::Failure::InvalidImage:
        return RepairFailure::InvalidImage;
    case Fx3BootLoader::Failure::OpenFailed:
    case Fx3BootLoader::Failure::TransferFailed:
        break;
    }
    return RepairFailure::LoadRefused;
}

} // namespace

RepairFailure loadIntoBootLoader(const QString &port, const QByteArray &imagePath,
    const std::function<bool()> &stopped, const std::function<void(int percent)> &progress, QString *detail)
{
    QFile file(QString::fromUtf8(imagePath));
    QByteArray image;
    if (file.open(QIODevice::ReadOnly) && file.size() <= MaxCpuImageBytes)
        image = file.readAll();
    if (image.isEmpty()) {
        *detail = QString::fromUtf8(imagePath);
        return RepairFailure::InvalidImage;
    }
    int lastPercent = -1;
    const Fx3BootLoader::Outcome outcome
        = Fx3BootLoader::load(port, image, stopped, [&](qint64 loaded, qint64 total) {
              const int percent = total > 0 ? int(loaded * 100 / total) : 100;
              if (percent != lastPercent) {
                  lastPercent = percent;
                  progress(percent);
              }
          });
    const RepairFailure cause = causeOf(outcome.failure);
    *detail = cause == RepairFailure::PermissionDenied ? outcome.node : outcome.message;
    return cause;
}

BootLoadThread::BootLoadThread(QObject *parent)
    : QThread(parent)
{ }

BootLoadThread::~BootLoadThread()
{
    stop();
    wait();
}

void BootLoadThread::stop()
{
    mPosts.stop();
}

void BootLoadThread::run()
{
    QString detail;
    const RepairFailure cause = loadIntoBootLoader(
        mPort, mImagePath, [this] { return isInterruptionRequested(); },
        [this](int percent) { mPosts.post([&] { emit loadProgress(percent); }); }, &detail);
    if (cause == RepairFailure::Stopped)
        return;
    if (cause == RepairFailure::None)
        mPosts.post([&] { emit loaded(); });
    else
        mPosts.post([&] { emit failed(int(cause), detail); });
}
