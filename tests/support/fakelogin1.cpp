/*
 * Runs a private dbus-daemon and, unless the answer is Absent, exports an object on it that takes
 * Inhibit calls. start() brings up the daemon, reads its address, registers the manager and sets
 * the environment variable last, so code under test should first connect to the system bus after
 * that. Inhibit() runs in the manager's thread and fills a Record, which the test's thread reads
 * under the same mutex. Whether a lock is still held is judged from the socket end kept there.
 */
#include "fakelogin1.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <csignal>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const SystemBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";
const char *const Login1Service = "org.freedesktop.login1";
const char *const Login1Path = "/org/freedesktop/login1";
constexpr int DaemonStartMs = 30000;

// No service directories: a call to a name nobody owns fails at once instead of trying to start something.
const char *const BusConfig
    = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:path=%1</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\"/>\n"
      "    <allow receive_sender=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";

// On a stream socket recv() gives 0 once every copy of the other end is closed; while one is open
// and nothing was sent it fails at once with -1. MSG_PEEK consumes nothing, so the check can be
// repeated.
bool readsEof(int fd)
{
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A test that dies must not leave its bus running.
class BusProcess : public QProcess
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
public:
    // The modifier runs in the child between fork and exec, and the setting survives the exec. The
    // kernel ties it to the thread that started the child, so start() belongs on a thread that
    // outlives the bus.
    BusProcess()
    {
        setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }
#else
protected:
    void setupChildProcess() override
    {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    }
#endif
};

// Shared by the manager's thread, which appends, and the test's thread, which reads, so both
// vectors need the mutex. They grow together: index i means the same call in each.
struct Record
{
    mutable QMutex mutex;
    QWaitCondition called;
    QVector<InhibitCall> calls;
    std::vector<int> keptEnds; // per call; -1 where nothing was handed out
};

class Login1Manager : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    Login1Manager(FakeLogin1::Answer answer, Record *record)
        : mAnswer(answer)
        , mRecord(record)
    { }

public slots:
    QDBusUnixFileDescriptor Inhibit(
        const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        int ends[2] = {-1, -1};
        // socketpair() runs only for Grant. If it fails, grant is false while the answer is still
        // Grant, and the last branch below reports that. SOCK_CLOEXEC keeps child processes from
        // inheriting an end and delaying EOF.
        const bool grant = mAnswer == FakeLogin1::Answer::Grant
            && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
        {
            // Recorded before any answer leaves, so a caller that got one always finds its call here.
            QMutexLocker lock(&mRecord->mutex);
            mRecord->calls.append({what, who, why, mode});
            mRecord->keptEnds.push_back(grant ? ends[0] : -1);
            mRecord->called.wakeAll();
        }
        // giveFileDescriptor() takes over ends[1] without duplicating it, so this process's copy
        // closes with the reply. With setFileDescriptor() the original would stay open and the
        // kept end would never read EOF.
        QDBusUnixFileDescriptor handedOut;
        if (grant)
            handedOut.giveFileDescriptor(ends[1]);
        else if (mAnswer == FakeLogin1::Answer::Silent)
            setDelayedReply(true);
        else if (mAnswer == FakeLogin1::Answer::Refuse)
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Permission denied"));
        else
            sendErrorReply(QDBusError::Failed, QStringLiteral("socketpair failed"));
        // In the other cases this empty descriptor is not sent, since a delayed reply and an error
        // reply both suppress the automatic one.
        return handedOut;
    }

private:
    const FakeLogin1::Answer mAnswer;
    Record *const mRecord;
};

// QtDBus keeps connections by name for the whole process, so each fake needs its own:
// fake-login1-1, then fake-login1-2.
QString nextConnectionName()
{
    static std::atomic<int> counter {0};
    return QStringLiteral("fake-login1-%1").arg(++counter);
}

} // namespace

struct FakeLogin1::Private
{
    Answer answer;
    QTemporaryDir dir;
    BusProcess daemon;
    QString address;
    QString error;
    // Empty until startManager() runs, which tells the destructor whether there is a connection to
    // drop.
    QString connectionName;
    QThread thread;
    // Lives in the thread above and has no parent, so the destructor deletes it by hand.
    Login1Manager *manager = nullptr;
    Record record;
    // Set only at the end of a successful start(), so the destructor leaves the environment alone
    // after a failed one.
    bool envSet = false;
    // Tells a variable that was set but empty, which is put back, from one that was not set, which
    // is removed again.
    bool hadPreviousAddress = false;
    QByteArray previousAddress;

    bool startDaemon();
    bool startManager();
    std::vector<int> openEnds(int call) const;
};

bool FakeLogin1::Private::startDaemon()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        error = QStringLiteral("dbus-daemon not found (Debian package dbus-daemon)");
        return false;
    }
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder: ") + dir.errorString();
        return false;
    }
    QFile config(dir.filePath(QStringLiteral("bus.conf")));
    const QByteArray text = QString::fromLatin1(BusConfig).arg(dir.filePath(QStringLiteral("bus"))).toUtf8();
    if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size()) {
        error = QStringLiteral("cannot write ") + config.fileName();
        return false;
    }
    // Closing flushes the buffered text, which must be on disk before the daemon reads it.
    config.close();

    daemon.setProgram(program);
    daemon.setArguments({QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
        QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    // Quiet unless it fails to start: as root it warns of limits it cannot raise.
    daemon.setStandardErrorFile(dir.filePath(QStringLiteral("bus.log")));
    daemon.start(QIODevice::ReadOnly);
    // The address is printed once the bus listens.
    while (!daemon.canReadLine()) {
        // This also returns false when the process exits, so a daemon that fails early does not
        // cost the full 30 seconds.
        if (!daemon.waitForReadyRead(DaemonStartMs)) {
            QFile log(dir.filePath(QStringLiteral("bus.log")));
            log.open(QIODevice::ReadOnly);
            error = QStringLiteral("dbus-daemon did not start: %1 %2")
                        .arg(daemon.errorString(), QString::fromLocal8Bit(log.readAll()));
            return false;
        }
    }
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    return !address.isEmpty();
}

bool FakeLogin1::Private::startManager()
{
    connectionName = nextConnectionName();
    QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
    if (!bus.isConnected()) {
        error = QStringLiteral("cannot connect to the private bus: ") + bus.lastError().message();
        return false;
    }
    manager = new Login1Manager(answer, &record);
    manager->moveToThread(&thread);
    thread.start();
    // Exported before the name is claimed, so a caller that can reach the name also finds the
    // object.
    if (!bus.registerObject(QString::fromLatin1(Login1Path), manager, QDBusConnection::ExportAllSlots)) {
        error = QStringLiteral("cannot export the manager");
        return false;
    }
    if (!bus.registerService(QString::fromLatin1(Login1Service))) {
        error = QStringLiteral("cannot own the logind name: ") + bus.lastError().message();
        return false;
    }
    return true;
}

// A negative call selects all calls. With kept ends {12, -1, 15} and 12 at EOF, openEnds(-1) gives
// {15} and openEnds(0) nothing. The descriptors stay usable after the mutex is released, because
// only the destructor closes them.
std::vector<int> FakeLogin1::Private::openEnds(int call) const
{
    QMutexLocker lock(&record.mutex);
    std::vector<int> ends;
    for (int i = 0; i < int(record.keptEnds.size()); ++i) {
        const int fd = record.keptEnds[size_t(i)];
        if ((call < 0 || call == i) && fd >= 0 && !readsEof(fd))
            ends.push_back(fd);
    }
    return ends;
}

FakeLogin1::FakeLogin1(Answer answer)
    : d(std::make_unique<Private>())
{
    d->answer = answer;
}

FakeLogin1::~FakeLogin1()
{
    // The order matters: the connection goes first so that no further call arrives, then the
    // thread ends, and only then can the manager be deleted from this thread. If the thread never
    // started, quit() does nothing and wait() returns at once, so a failed start() takes the same
    // path.
    if (!d->connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(d->connectionName);
    d->thread.quit();
    d->thread.wait();
    delete d->manager;
    if (d->daemon.state() != QProcess::NotRunning) {
        d->daemon.terminate();
        if (!d->daemon.waitForFinished(DaemonStartMs))
            d->daemon.kill();
        d->daemon.waitForFinished();
    }
    // The manager's thread has ended, so nothing appends any more and no lock is needed.
    for (int fd : d->record.keptEnds) {
        if (fd >= 0)
            ::close(fd);
    }
    if (d->envSet) {
        if (d->hadPreviousAddress)
            qputenv(SystemBusVariable, d->previousAddress);
        else
            qunsetenv(SystemBusVariable);
    }
}

bool FakeLogin1::start()
{
    if (!d->startDaemon())
        return false;
    if (d->answer != Answer::Absent && !d->startManager())
        return false;
    d->hadPreviousAddress = qEnvironmentVariableIsSet(SystemBusVariable);
    d->previousAddress = qgetenv(SystemBusVariable);
    qputenv(SystemBusVariable, d->address.toUtf8());
    d->envSet = true;
    return true;
}

QString FakeLogin1::errorString() const
{
    return d->error;
}

QString FakeLogin1::busAddress() const
{
    return d->address;
}

QVector<InhibitCall> FakeLogin1::inhibitCalls() const
{
    QMutexLocker lock(&d->record.mutex);
    return d->record.calls;
}

bool FakeLogin1::waitForInhibitCalls(int count, int timeoutMs) const
{
    // One deadline covers all the waits, so a wake-up for an earlier call does not extend the
    // time. The count is compared once more after a timeout, in case a call arrived just then.
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&d->record.mutex);
    while (d->record.calls.size() < count) {
        if (!d->record.called.wait(&d->record.mutex, deadline))
            break;
    }
    return d->record.calls.size() >= count;
}

bool FakeLogin1::held(int call) const
{
    return !d->openEnds(call).empty();
}

bool FakeLogin1::held() const
{
    return held(-1);
}

// A call that was not made yet or not granted has no open end and counts as released at once, so
// wait for the call itself first.
bool FakeLogin1::waitForReleaseOf(int call, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const std::vector<int> ends = d->openEnds(call);
        if (ends.empty())
            return true;
        if (deadline.hasExpired())
            return false;
        // Nothing is ever written to these sockets, so readable means EOF.
        std::vector<pollfd> polled;
        // The list is rebuilt on each round without the ends already at EOF, which would otherwise
        // make poll() return immediately. A round lasts at most 1000 ms: with 5000 ms left it
        // waits 1000, with 300 left it waits 300.
        for (int fd : ends)
            polled.push_back({fd, POLLIN, 0});
        ::poll(polled.data(), polled.size(), int(qMin<qint64>(deadline.remainingTime(), 1000)));
    }
}

bool FakeLogin1::waitForRelease(int timeoutMs) const
{
    return waitForReleaseOf(-1, timeoutMs);
}

#include "fakelogin1.moc"
