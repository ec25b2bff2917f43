#include "sleepinhibitor.h"

#include "updatelog.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <QVariant>

#include <atomic>

#include <unistd.h>

namespace {

const char *const DefaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";
const char *const Login1Service = "org.freedesktop.login1";
const char *const Login1Path = "/org/freedesktop/login1";
const char *const Login1ManagerInterface = "org.freedesktop.login1.Manager";

QString systemBusAddress()
{
    // Read on each use rather than once per process, as the shared system-bus connection does.
    const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return address.isEmpty() ? QString::fromLatin1(DefaultSystemBusAddress) : address;
}

QString nextConnectionName()
{
    static std::atomic<quint64> counter {0};
    return QStringLiteral("qpix-sleep-inhibitor-%1").arg(++counter);
}

// The lock lives in the returned descriptor alone, so the connection that asked for it may close at once.
int requestInhibitor(int replyTimeoutMs)
{
    const QString name = nextConnectionName();
    int fd = -1;
    {
        const QDBusConnection bus = QDBusConnection::connectToBus(systemBusAddress(), name);
        if (!bus.isConnected()) {
            qCDebug(lcUpdate) << "Sleep not inhibited: no system bus:" << bus.lastError().message();
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(Login1Service),
                QString::fromLatin1(Login1Path), QString::fromLatin1(Login1ManagerInterface),
                QStringLiteral("Inhibit"));
            call << QStringLiteral("sleep:idle") << QStringLiteral("Q-PIX Updater")
                 << QStringLiteral("Updating Q-PIX firmware") << QStringLiteral("block");
            const QDBusMessage reply = bus.call(call, QDBus::Block, replyTimeoutMs);
            if (reply.type() != QDBusMessage::ReplyMessage) {
                qCDebug(lcUpdate) << "Sleep not inhibited:" << reply.errorName() << reply.errorMessage();
            } else if (reply.signature() != QLatin1String("h")) {
                qCDebug(lcUpdate) << "Sleep not inhibited: unexpected reply" << reply.signature();
            } else {
                QDBusUnixFileDescriptor lock
                    = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
                fd = lock.takeFileDescriptor();
            }
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return fd;
}

} // namespace

SleepInhibitor::~SleepInhibitor()
{
    release();
}

bool SleepInhibitor::acquire()
{
    if (held())
        return true;
    const int fd = requestInhibitor(mReplyTimeoutMs);
    if (fd < 0)
        return false;
    mHandle = fd;
    qCDebug(lcUpdate) << "Sleep inhibited";
    return true;
}

void SleepInhibitor::release()
{
    if (!held())
        return;
    ::close(int(mHandle));
    mHandle = NoHandle;
    qCDebug(lcUpdate) << "Sleep no longer inhibited";
}
