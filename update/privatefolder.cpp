/*
 * Creates a folder together with its missing parents, readable by the owner only: it first walks
 * up to the nearest existing folder, then makes the missing ones from the outside in.
 */
#include "privatefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

bool makePrivateFolder(const QString &folder, QString *why, QStringList *created)
{
    QStringList missing;
    QString current = QDir::cleanPath(folder);
    struct stat info
    {
    };
    // Prepending puts parents before children: with only /a present, /a/b/c gives /a/b, then
    // /a/b/c. The root is its own parent, which ends the walk.
    while (::stat(QFile::encodeName(current).constData(), &info) != 0) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    for (const QString &path : qAsConst(missing)) {
        const QByteArray name = QFile::encodeName(path);
        if (::mkdir(name.constData(), 0700) == 0) {
            if (created)
                created->append(path);
            if (::chmod(name.constData(), 0700) != 0) {
                *why = QStringLiteral("cannot protect %1: %2").arg(path, errorText(errno));
                return false;
            }
        } else if (errno != EEXIST) {
            *why = QStringLiteral("cannot create %1: %2").arg(path, errorText(errno));
            return false;
        }
    }
    return true;
}
