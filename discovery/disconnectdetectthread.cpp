#include "disconnectdetectthread.h"

DisconnectDetectThread::DisconnectDetectThread(QObject *parent)
    : QThread(parent)
{
}

DisconnectDetectThread::~DisconnectDetectThread()
{
    requestInterruption();
    wait();
}

void DisconnectDetectThread::run()
{
}
