#include "updatefpgathread.h"

UpdateFPGAThread::UpdateFPGAThread(QObject *parent)
    : QThread(parent)
{
}

UpdateFPGAThread::~UpdateFPGAThread()
{
    stop();
    wait();
}

void UpdateFPGAThread::setCpuImagePath(const QByteArray &path)
{
    cpuImagePath = path;
}

void UpdateFPGAThread::setFpgaImagePath(const QByteArray &path)
{
    fpgaImagePath = path;
}

bool UpdateFPGAThread::prepareImage(bool cpu)
{
    imageKind = cpu ? 0x5555 : 0xAAAA;
    return false;
}

void UpdateFPGAThread::setLegacyErase(bool legacy)
{
    mLegacyErase = legacy;
}

void UpdateFPGAThread::stop()
{
    requestInterruption();
}

int UpdateFPGAThread::setSerialNumber(const QByteArray &)
{
    return -1;
}

void UpdateFPGAThread::run()
{
}
