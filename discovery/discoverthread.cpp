/*
 * Runs one pass from scan to status report on its own thread. run() repeats look() until a device
 * is identified, the result is settled, boot loaders are reported or the attempts run out. It then
 * opens the unit through hidDevice, reads its status and emits version, serial and finally the
 * connected status. Signals go through post(), which refuses them after a stop.
 */
#include "discoverthread.h"

#include "commands.h"
#include "currentreport.h"
#include "discoverylog.h"
#include "fx3bootloader.h"
#include "identificationfailure.h"
#include "identify.h"
#include "interruptiblepause.h"
#include "unitstatus.h"
#include "winhid.h"

#include <QByteArray>

DiscoverThread::DiscoverThread(QObject *parent)
    : QThread(parent)
{ }

DiscoverThread::~DiscoverThread()
{
    stop();
    wait();
}

void DiscoverThread::stop()
{
    mPosts.stop();
}

template<typename Emit>
bool DiscoverThread::post(Emit signal)
{
    // Once asked to stop, the pass is abandoned: nothing it learnt is news to anyone any more.
    return mPosts.post(signal);
}

void DiscoverThread::report(const QString &appMessage, const QString &message, int code)
{
    if (post([&] { emit PostAppStatusMessage(appMessage); }))
        post([&] { emit PostConnectionStatus(message, code); });
}

DeviceIdentity DiscoverThread::look()
{
    // The type is posted from within the identification, so it can be out before run() opens the
    // device and is not taken back if opening fails.
    return identifyDevice(IdentifyVariant::Discovery,
        [this](uint32_t moduleType) { post([&] { emit PostModuleType(moduleType); }); });
}

bool DiscoverThread::settled(const DeviceIdentity &identity) const
{
    // An absent device is never settled, since one may still be plugged in; other refusals settle
    // only with mRefusalAtOnce set.
    return mRefusalAtOnce && !identity.found && identity.value != IdentifyNoDevice;
}

void DiscoverThread::run()
{
    DeviceIdentity identity = look();
    // The first look is not counted: 10 attempts allow up to 11 looks, and 0 skips the loop.
    for (int attempt = 1; !identity.found && !settled(identity) && attempt <= mScanAttempts; ++attempt) {
        if (reportBootLoaders(identity) || !pauseUnlessInterrupted(mPauseMs))
            return;
        identity = look();
        if (identity.found || settled(identity))
            break;
        // Posted after the look it counts: "Attempt 1/10" means the second look has failed too.
        const QString text
            = tr("No Q-PIX Detected. Scanning... (Attempt %1/%2)").arg(attempt).arg(mScanAttempts);
        qCDebug(lcDiscovery, "%s", qUtf8Printable(text));
        if (!post([&] { emit PostAppStatusMessage(text); }))
            return;
    }
    if (isInterruptionRequested())
        return;
    if (!identity.found) {
        // The loop checks for boot loaders only ahead of a pause, so the last look still needs a
        // check of its own.
        if (reportBootLoaders(identity))
            return;
        const IdentificationFailureReport failure = identifyFailureReport(identity.value, StatusNotFound);
        report(failure.appMessage, failure.message, failure.code);
        return;
    }

    // For a found device the value is its product id; otherwise it holds the reason for the
    // failure.
    const quint16 productId = quint16(identity.value);
    QString detail;
    const ProbeFailure opened = openUnit(hidDevice, QString(), productId, &detail);
    if (opened != ProbeFailure::None) {
        reportOpenFailure(opened, detail);
        return;
    }
    // FU mode is asked for on every pass; whether the device went into it is not discovery's concern.
    UnitReport unit;
    const ProbeFailure answer = readUnitStatus(
        processChannel(), productId, true, [this] { return isInterruptionRequested(); }, &unit);
    // Tested before the answer, so a read cut short by a stop is not reported as a failure of the
    // device.
    if (isInterruptionRequested())
        return;
    if (answer != ProbeFailure::None) {
        qCDebug(lcDiscovery, "readCurrentReport timed out\n\r");
        const IdentificationFailureReport silence = probeFailureReport(answer, QString());
        report(silence.appMessage, silence.message, silence.code);
        return;
    }

    post([&] { emit PostModuleVersion(unit.cpuMajor, unit.cpuMinor, unit.fpgaMajor, unit.fpgaMinor); });
    // The field as sent: zero bytes stay in the text as U+0000.
    post([&] { emit PostModuleSerial(unit.serialField); });
    report(tr("Q-PIX connected!"), QStringLiteral("Success"), StatusConnected);
}

void DiscoverThread::reportOpenFailure(ProbeFailure failure, const QString &detail)
{
    qCDebug(lcDiscovery, "open refused (%s): %s", qUtf8Printable(probeFailureWord(failure)),
        qUtf8Printable(detail));
    // Identified a moment ago and gone now: that is how the scan has always told it.
    if (failure == ProbeFailure::Gone) {
        report(tr("Too Many Q-PIXs!"), QStringLiteral("Too Many"), StatusTooMany);
        return;
    }
    const IdentificationFailureReport refusal = probeFailureReport(failure, detail);
    report(refusal.appMessage, refusal.message, refusal.code);
}

bool DiscoverThread::reportBootLoaders(const DeviceIdentity &identity)
{
    if (identity.found || identity.value != IdentifyNoDevice)
        return false;
    const QVector<Fx3BootLoader::Device> loaders = Fx3BootLoader::find();
    // With a stop requested, true ends the pass without a report; otherwise an empty list lets the
    // scan go on.
    if (loaders.isEmpty())
        return isInterruptionRequested();
    if (loaders.size() == 1) {
        qCDebug(lcDiscovery, "a boot loader waits at %s", qUtf8Printable(loaders.first().path));
        report(tr("A Q-PIX Needs Repair!"), loaders.first().path, StatusNeedsRepair);
    } else {
        qCDebug(lcDiscovery, "%d boot loaders wait", int(loaders.size()));
        report(tr("Too Many Q-PIXs Need Repair!"), QString::number(loaders.size()), StatusTooManyBootLoaders);
    }
    return true;
}
