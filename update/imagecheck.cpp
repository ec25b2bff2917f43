#include "imagecheck.h"

#include "fx3bootimage.h"
#include "imageheader.h"

#include <QCoreApplication>
#include <QFile>

namespace {

constexpr const char *Context = "ImageCheck";

QString sizeProblem(qint64 size, bool cpu)
{
    if (size > qint64(MaxImageSize))
        return QCoreApplication::translate(Context, "The image is larger than 16 MiB.");
    if (size == 0 && !cpu)
        return QCoreApplication::translate(Context, "The FPGA image is empty.");
    return QString();
}

} // namespace

QString imageProblem(const QByteArray &content, bool cpu)
{
    const QString problem = sizeProblem(content.size(), cpu);
    if (!problem.isEmpty() || !cpu)
        return problem;
    QString reason;
    if (isValidFx3BootImage(content, &reason))
        return QString();
    return QCoreApplication::translate(Context, "The file is not a CPU boot image: %1.").arg(reason);
}

QString imageFileProblem(const QString &path, bool cpu)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QCoreApplication::translate(Context, "The file cannot be opened.");
    const QString problem = sizeProblem(file.size(), cpu);
    if (!problem.isEmpty())
        return problem;
    return imageProblem(file.readAll(), cpu);
}
