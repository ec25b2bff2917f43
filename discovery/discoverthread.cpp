#include "discoverthread.h"

DiscoverThread::DiscoverThread(QObject *parent)
    : QThread(parent)
{
}

DiscoverThread::~DiscoverThread()
{
    requestInterruption();
    wait();
}

void DiscoverThread::run()
{
}
