#include "unitclaim.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The process that holds the flock() on the node, from /proc/locks, as "name, process N".
QString lockHolder(const QString &path)
{
    struct stat node
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &node) != 0)
        return QString();
    const QString inode = QStringLiteral("%1:%2:%3")
                              .arg(major(node.st_dev), 2, 16, QLatin1Char('0'))
                              .arg(minor(node.st_dev), 2, 16, QLatin1Char('0'))
                              .arg(quint64(node.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    // "1: FLOCK  ADVISORY  WRITE 4242 00:05:123 0 EOF"; waiters carry "->" and hold nothing.
    const QList<QByteArray> lines = locks.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(5) != inode.toLatin1())
            continue;
        const QByteArray pid = fields.at(4);
        QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(pid)));
        const QString name
            = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
        return name.isEmpty() ? QStringLiteral("process %1").arg(QString::fromLatin1(pid))
                              : QStringLiteral("%1, process %2").arg(name, QString::fromLatin1(pid));
    }
    return QString();
}

} // namespace

UnitClaim::~UnitClaim()
{
    release();
}

bool UnitClaim::claim(const QString &path)
{
    release();
    mErrorString.clear();
    mHolder.clear();
    // Read access is what hidapi needs as well, so an account refused here would be refused by hidapi.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int openErrno = errno;
        mErrorString = systemError(openErrno);
        mFailure = openErrno == EACCES || openErrno == EPERM ? Failure::PermissionDenied : Failure::Other;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockErrno = errno;
        ::close(fd);
        mErrorString = systemError(lockErrno);
        // Without the claim exclusive use cannot be shown, so any failure to take it refuses the node.
        mFailure = lockErrno == EWOULDBLOCK ? Failure::InUse : Failure::Other;
        if (mFailure == Failure::InUse)
            mHolder = lockHolder(path);
        return false;
    }
    mHandle = fd;
    mFailure = Failure::None;
    return true;
}

void UnitClaim::release()
{
    if (mHandle == NoHandle)
        return;
    ::close(int(mHandle));
    mHandle = NoHandle;
}
