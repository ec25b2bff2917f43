/*
 * Turns thread signals into short text lines, so a test can compare a whole run with one expected
 * string list. Signals emitted on a worker thread are queued to the recorder's own thread, which
 * must therefore run its event loop before the lists are read. No locking is needed, because the
 * slots run there too.
 */
#include "signalrecorder.h"

SignalRecorder::SignalRecorder(DiscoverThread &thread)
{
    connect(&thread, &DiscoverThread::PostAppStatusMessage, this, &SignalRecorder::appMessage);
    connect(&thread, &DiscoverThread::PostConnectionStatus, this, &SignalRecorder::connectionStatus);
    connect(&thread, &DiscoverThread::PostModuleVersion, this,
        [this](uint32_t fx3Major, uint32_t fx3Minor, uint32_t fpgaMajor, uint32_t fpgaMinor) {
            mEvents << QStringLiteral("version %1.%2 %3.%4")
                           .arg(fx3Major)
                           .arg(fx3Minor)
                           .arg(fpgaMajor)
                           .arg(fpgaMinor);
        });
    // The type is written in lowercase hex without a prefix: 26 becomes "type 1a".
    connect(&thread, &DiscoverThread::PostModuleType, this,
        [this](uint32_t type) { mEvents << QStringLiteral("type %1").arg(type, 0, 16); });
    // Keeps the latest serial by itself, while earlier ones remain in the event list.
    connect(&thread, &DiscoverThread::PostModuleSerial, this, [this](const QString &sn) {
        mSerial = sn;
        mEvents << QStringLiteral("serial ") + sn;
    });
}

SignalRecorder::SignalRecorder(DisconnectDetectThread &thread)
{
    connect(&thread, &DisconnectDetectThread::PostAppStatusMessage, this, &SignalRecorder::appMessage);
    connect(&thread, &DisconnectDetectThread::PostConnectionStatus, this, &SignalRecorder::connectionStatus);
}

void SignalRecorder::connectionStatus(const QString &message, int code)
{
    ++mStatusCount;
    mEvents << QStringLiteral("status %1 %2").arg(message).arg(code);
}

// Builds the expected lines with the same "app " prefix that appMessage() adds; a count of 2 gives
// attempts 1/10 and 2/10.
QStringList SignalRecorder::attemptTexts(int count)
{
    QStringList texts;
    for (int attempt = 1; attempt <= count; ++attempt)
        texts << QStringLiteral("app No Q-PIX Detected. Scanning... (Attempt %1/10)").arg(attempt);
    return texts;
}
