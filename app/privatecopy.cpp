/*
 * Copies a file into a per-user folder under a name the caller picks. On Unix the folder is opened
 * once and checked, and the old copy is removed and the new one created relative to that
 * descriptor, so swapping the path in between cannot redirect the write. Elsewhere QSaveFile
 * replaces the target only on commit.
 */
#include "privatecopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QSaveFile>
#endif

namespace {

const char *const FolderName = "qpix-updater";

#ifdef Q_OS_UNIX
constexpr mode_t FolderMode = S_IRWXU;
constexpr mode_t CopyMode = S_IRUSR | S_IWUSR;
constexpr qint64 ChunkSize = 64 * 1024;

// Closes its descriptor on every return path; copying is disabled because two owners would close
// the same number twice.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : mFd(fd)
    { }
    ~FileDescriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    bool isValid() const { return mFd >= 0; }
    operator int() const { return mFd; }

private:
    int mFd;
};

// Takes an open descriptor, not a path. A folder owned by another user fails, and so does one with
// group or other write permission, such as mode 0775; 0755 passes.
bool isPrivateFolder(int dirFd)
{
    struct stat info
    {
    };
    if (::fstat(dirFd, &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && !(info.st_mode & (S_IWGRP | S_IWOTH));
}

// write() may take only part of the data: if 40000 of 65536 bytes go out, the next round sends the
// remaining 25536. An interrupted call is repeated.
bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool copyInto(QFile &input, int fd)
{
    QByteArray chunk;
    while (!(chunk = input.read(ChunkSize)).isEmpty()) {
        if (!writeAll(fd, chunk.constData(), chunk.size()))
            return false;
    }
    // read() returns an empty chunk both at the end of the file and on an error, so only the error
    // state tells a full copy from a cut one.
    return input.error() == QFileDevice::NoError;
}
#endif

} // namespace

QString privateCopyFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty())
        return {};
    return base + QLatin1Char('/') + QLatin1String(FolderName);
}

QString installPrivateCopy(const QString &source, const QString &folder, const QString &fileName)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return {};
    // Only the parents are made here; the last folder is left to mkdir() below, which gives it its
    // owner-only mode.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    const QString target = folder + QLatin1Char('/') + fileName;

#ifdef Q_OS_UNIX
    const QByteArray folderPath = QFile::encodeName(folder);
    if (::mkdir(folderPath.constData(), FolderMode) != 0 && errno != EEXIST)
        return {};
    // Judged through the open descriptor, so the folder checked is the folder written to.
    const FileDescriptor dir(::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.isValid() || !isPrivateFolder(dir))
        return {};

    const QByteArray name = QFile::encodeName(fileName);
    // Unlinking a planted link removes the link, never its target; whatever cannot go makes O_EXCL fail.
    ::unlinkat(dir, name.constData(), 0);
    const FileDescriptor output(
        ::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, CopyMode));
    if (!output.isValid())
        return {};
    // A partial copy is removed, so a failed call leaves no truncated file behind.
    if (!copyInto(input, output)) {
        ::unlinkat(dir, name.constData(), 0);
        return {};
    }
    return target;
#else
    if (!QDir().mkpath(folder))
        return {};
    QSaveFile output(target);
    if (!output.open(QIODevice::WriteOnly) || output.write(input.readAll()) != input.size()
        || !output.commit())
        return {};
    return target;
#endif
}
