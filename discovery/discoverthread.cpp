#include "discoverthread.h"

#include "commands.h"
#include "currentreport.h"
#include "discoverylog.h"
#include "fx3bootloader.h"
#include "identificationfailure.h"
#include "identify.h"
#include "interruptiblepause.h"
#include "winhid.h"

#include <QByteArray>

DiscoverThread::DiscoverThread(QObject *parent)
    : QThread(parent)
{ }

DiscoverThread::~DiscoverThread()
{
    requestInterruption();
    wait();
}

template<typename Emit>
bool DiscoverThread::post(Emit signal)
{
    // Once asked to stop, the pass is abandoned: nothing it learnt is news to anyone any more.
    if (isInterruptionRequested())
        return false;
    signal();
    return true;
}

void DiscoverThread::report(const QString &appMessage, const QString &message, int code)
{
    if (post([&] { emit PostAppStatusMessage(appMessage); }))
        post([&] { emit PostConnectionStatus(message, code); });
}

DeviceIdentity DiscoverThread::look()
{
    return identifyDevice(IdentifyVariant::Discovery,
        [this](uint32_t moduleType) { post([&] { emit PostModuleType(moduleType); }); });
}

bool DiscoverThread::settled(const DeviceIdentity &identity) const
{
    return mRefusalAtOnce && !identity.found && identity.value != IdentifyNoDevice;
}

void DiscoverThread::run()
{
    DeviceIdentity identity = look();
    for (int attempt = 1; !identity.found && !settled(identity) && attempt <= mScanAttempts; ++attempt) {
        if (reportBootLoaders(identity) || !pauseUnlessInterrupted(mPauseMs))
            return;
        identity = look();
        if (identity.found || settled(identity))
            break;
        const QString text
            = tr("No Q-PIX Detected. Scanning... (Attempt %1/%2)").arg(attempt).arg(mScanAttempts);
        qCDebug(lcDiscovery, "%s", qUtf8Printable(text));
        if (!post([&] { emit PostAppStatusMessage(text); }))
            return;
    }
    if (isInterruptionRequested())
        return;
    if (!identity.found) {
        if (reportBootLoaders(identity))
            return;
        const IdentificationFailureReport failure = identifyFailureReport(identity.value, StatusNotFound);
        report(failure.appMessage, failure.message, failure.code);
        return;
    }

    if (hidDevice.open(WinHID::VendorId, quint16(identity.value)) != 0) {
        if (hidDevice.lastOpenFailure() == WinHID::OpenFailure::PermissionDenied) {
            // The node travels in the message: the window and the CLI name it in their advice.
            const QString node = hidDevice.lastOpenPath();
            qCDebug(lcDiscovery, "no permission to open %s", qUtf8Printable(node));
            report(tr("Permission Denied!"), node, StatusPermissionDenied);
        } else if (hidDevice.lastOpenFailure() == WinHID::OpenFailure::InUse) {
            const QString holder = hidDevice.lastOpenHolder();
            qCDebug(lcDiscovery, "in use by another program: %s", qUtf8Printable(holder));
            report(tr("Q-PIX In Use!"), holder, StatusInUse);
        } else {
            report(tr("Too Many Q-PIXs!"), QStringLiteral("Too Many"), StatusTooMany);
        }
        return;
    }
    if (isInterruptionRequested())
        return;
    // Asked on every pass; whether the device went into FU mode is not discovery's concern.
    enterFUMode(processChannel());
    if (isInterruptionRequested())
        return;
    CurrentReport status;
    const bool answered = readStatusReport(&status);
    if (isInterruptionRequested())
        return;
    if (!answered) {
        qCDebug(lcDiscovery, "readCurrentReport timed out\n\r");
        report(tr("Timed Out!"), QStringLiteral("UTO"), StatusTimedOut);
        return;
    }

    post([&] {
        emit PostModuleVersion(status.fx3Major(), status.fx3Minor(), status.fpgaMajor(), status.fpgaMinor());
    });
    // All ten bytes: zero bytes stay in the text as U+0000. The QByteArray overload would stop at the first.
    const QByteArray serialBytes = status.serialNumber();
    const QString serial = QString::fromUtf8(serialBytes.constData(), serialBytes.size());
    post([&] { emit PostModuleSerial(serial); });
    report(tr("Q-PIX connected!"), QStringLiteral("Success"), StatusConnected);
}

bool DiscoverThread::reportBootLoaders(const DeviceIdentity &identity)
{
    if (identity.found || identity.value != IdentifyNoDevice)
        return false;
    const QVector<Fx3BootLoader::Device> loaders = Fx3BootLoader::find();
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

bool DiscoverThread::readStatusReport(CurrentReport *answer)
{
    // Request, answer and its copy form one exchange; no other thread's report may come between them.
    auto lock = hidDevice.exclusive();
    if (readCurrentReport(processChannel(), ReportReadBudget) != 0)
        return false;
    *answer = currentReport;
    return true;
}
