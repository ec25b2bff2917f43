/*
 * Reads an image whole into memory and fills the header record that describes it. loadImageFile
 * calls stageImageFile, which opens the file, reads it through readWholeImage and then sets CRC,
 * length and flash address. On Unix a file on disk is checked for changes during the read and
 * refused if it shows one, while a resource is simply read in one go. Refusals made here go
 * through refuse, which logs the reason and hands it to the caller.
 */
#include "imageloader.h"

#include "crc32.h"
#include "imagefile.h"
#include "imageheader.h"
#include "updatelog.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// The same context as in imagecheck.cpp; translations are looked up under this name, so changing
// it would lose them.
constexpr const char *Context = "ImageCheck";
constexpr qint64 ReadBlock = 64 * 1024;

std::function<void(StagingPoint)> gStagingHook;

void reachPoint(StagingPoint point)
{
    if (gStagingHook)
        gStagingHook(point);
}

bool refuse(QString *problem, const QString &text)
{
    qCDebug(lcUpdate, "Image not staged: %s", qUtf8Printable(text));
    if (problem)
        *problem = text;
    // Always false, so a caller can refuse and return in one statement.
    return false;
}

QString changedWhileRead()
{
    return QCoreApplication::translate(Context,
        "The file changed while it was read; try again once it is "
        "complete.");
}

#ifdef Q_OS_UNIX
bool sameFile(const struct stat &a, const struct stat &b)
{
    // Device and inode show a file replaced under its name, size and times one written in place.
    // The change time is compared as well because a program can set the modification time back; it
    // also moves on a mere change of permissions, which is then refused too.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
        && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Up to size bytes from offset; -1 on an error.
qint64 readAt(int fd, char *data, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        // pread may deliver less than asked, so the loop goes on until size is reached or 0 marks
        // the end of the file; a short count is thus no error here.
        const ssize_t got = ::pread(fd, data + done, size_t(size - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// The whole file as it was when opened, or a reason. A short read, a file that grew or shrank, was written
// to or was replaced under its name, is refused: flashing what was read would write something nobody built.
bool readWholeFile(const QFile &file, const QString &path, QByteArray *bytes, QString *problem)
{
    // Both passes read through this one descriptor, so a file put under the same name meanwhile
    // cannot mix into the content.
    const int fd = file.handle();
    struct stat before
    {
    };
    if (::fstat(fd, &before) != 0)
        return refuse(problem, QCoreApplication::translate(Context, "The file cannot be sized."));
    reachPoint(StagingPoint::Opened);
    const qint64 size = before.st_size;
    // Every byte is read into it, or the file is refused.
    QByteArray content(int(size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const qint64 got = readAt(fd, content.data() + done, std::min(ReadBlock, size - done), done);
        if (got < 0) {
            return refuse(problem,
                QCoreApplication::translate(Context, "The file cannot be read: %1.")
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (got == 0)
            break;
        // Reached once, after the first block is read and before the next; an empty file never
        // gets here.
        if (done == 0)
            reachPoint(StagingPoint::PartlyRead);
        done += got;
    }
    if (done != size) {
        return refuse(problem,
            QCoreApplication::translate(Context,
                "Only %1 of the file's %2 bytes could be read; it changed "
                "while it was read.")
                .arg(done)
                .arg(size));
    }
    char extra = 0;
    struct stat after
    {
    };
    struct stat named
    {
    };
    // A byte readable at offset size means the file grew. The descriptor is then compared for
    // changes to the opened file, and the path for another file now standing under its name.
    if (readAt(fd, &extra, 1, size) != 0 || ::fstat(fd, &after) != 0 || !sameFile(before, after)
        || ::stat(QFile::encodeName(path).constData(), &named) != 0 || !sameFile(before, named))
        return refuse(problem, changedWhileRead());
    // A write within one tick of the clock leaves the times as they were; a second pass that must match
    // the first catches what overlapped the read.
    QByteArray block(int(std::min(ReadBlock, std::max<qint64>(size, 1))), '\0');
    for (qint64 offset = 0; offset < size; offset += ReadBlock) {
        const qint64 length = std::min(ReadBlock, size - offset);
        // The length is compared first, so a short read is refused before memcmp could look at
        // stale bytes in block.
        if (readAt(fd, block.data(), length, offset) != length
            || std::memcmp(block.constData(), content.constData() + offset, size_t(length)) != 0)
            return refuse(problem, changedWhileRead());
    }
    *bytes = content;
    return true;
}
#endif

bool readWholeImage(QFile &file, const QString &path, QByteArray *bytes, QString *problem)
{
#ifdef Q_OS_UNIX
    // A resource has no file descriptor to check, so it takes the plain read below.
    if (!path.startsWith(QLatin1Char(':')))
        return readWholeFile(file, path, bytes, problem);
#endif
    const qint64 size = file.size();
    const QByteArray content = file.read(size);
    if (size < 0 || content.size() != size)
        return refuse(problem, QCoreApplication::translate(Context, "The image could not be read whole."));
    *bytes = content;
    return true;
}

} // namespace

void setStagingHookForTests(std::function<void(StagingPoint)> hook)
{
    gStagingHook = std::move(hook);
}

int stageImageFile(
    const QByteArray &path, uint32_t kind, QByteArray *image, ImageHeaderRecord *header, QString *problem)
{
    const QString name = QString::fromUtf8(path);
    QFile file;
    if (!openImageFile(file, name, problem))
        return -1;
    QByteArray bytes;
    // Up to here image and header are untouched, so a refused file leaves the caller's earlier
    // values in place.
    if (!readWholeImage(file, name, &bytes, problem))
        return -1;
    if (bytes.isEmpty())
        qCDebug(lcUpdate, "Bad File Yo");

    header->crc = crc32Update(0, bytes.constData(), size_t(bytes.size()));
    header->length = uint32_t(bytes.size());
    header->reserved = 0;
    // Any other kind leaves kind and flashAddress as the caller had them.
    if (kind == ImageKindCpu) {
        header->kind = ImageKindCpu;
        header->flashAddress = CpuFlashAddress;
    } else if (kind == ImageKindFpga) {
        header->kind = ImageKindFpga;
        header->flashAddress = FpgaFlashAddress;
    }
    *image = bytes;
    return 0;
}

int loadImageFile(const QByteArray &path, uint32_t kind, uint8_t *buffer)
{
    QByteArray image;
    // Overwrites the one header of the process, so this must not run while an update thread reads
    // it.
    if (stageImageFile(path, kind, &image, &ImageHeader) != 0)
        return -1;
    // The copy knows no buffer size: buffer must have room for the whole image, and bytes behind a
    // shorter image keep their old values.
    std::copy(image.cbegin(), image.cend(), buffer);
    return 0;
}
