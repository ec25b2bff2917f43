/*
 * Opens an image while turning away a path that could block or is too large before any content is
 * read. On Unix an ordinary path is opened first and then judged through its descriptor, which the
 * QFile takes over at the end. Resource paths, and all paths on other systems, are judged by name
 * and opened through Qt.
 */
#include "imagefile.h"

#include "imageheader.h"

#include <QCoreApplication>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// The same context as in imagecheck.cpp, so the size message both files use shares one
// translation.
constexpr const char *Context = "ImageCheck";

// The result is false in every case, so a caller can refuse in a single return statement; problem
// may be null.
bool refuse(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
    return false;
}

QString tooLarge()
{
    return QCoreApplication::translate(Context, "The image is larger than 16 MiB.");
}

QString notRegular()
{
    return QCoreApplication::translate(Context, "The path does not name a regular file.");
}

} // namespace

bool openImageFile(QFile &file, const QString &path, QString *problem)
{
    if (path.isEmpty())
        return refuse(problem, QCoreApplication::translate(Context, "No file was named."));
#ifdef Q_OS_UNIX
    if (!path.startsWith(QLatin1Char(':'))) {
        // Opened without blocking, so a FIFO cannot hold us; judged on what was opened, not on a name that
        // may have changed since.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return refuse(problem,
                QCoreApplication::translate(Context, "The file cannot be opened: %1.")
                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        struct stat info
        {
        };
        // A folder can be opened read-only too, so the type is checked here. Until file takes fd
        // over, each refusal has to close it.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return refuse(problem, notRegular());
        }
        // Exactly 16777216 bytes still pass; one more is refused.
        if (info.st_size > qint64(MaxImageSize)) {
            ::close(fd);
            return refuse(problem, tooLarge());
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            return refuse(problem, QCoreApplication::translate(Context, "The file cannot be opened."));
        }
        return true;
    }
#endif
    if (!QFileInfo(path).isFile())
        return refuse(problem, notRegular());
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(problem, QCoreApplication::translate(Context, "The file cannot be opened."));
    if (file.size() > qint64(MaxImageSize)) {
        file.close();
        return refuse(problem, tooLarge());
    }
    return true;
}
