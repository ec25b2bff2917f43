#include "usbport.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace UsbPort {

namespace {

QString attribute(const QString &directory, const char *name)
{
    QFile file(directory + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.read(64)).trimmed();
}

} // namespace

QString ofSysfsDevice(const QString &directory)
{
    for (QString at = directory; !at.isEmpty() && at != QLatin1String("/"); at = QFileInfo(at).path()) {
        const QString bus = attribute(at, "busnum");
        const QString devpath = attribute(at, "devpath");
        if (bus.isEmpty() || devpath.isEmpty())
            continue;
        // A root hub's devpath is 0: nothing hangs on a port there.
        static const QRegularExpression chain(QStringLiteral("^[1-9][0-9]{0,2}(\\.[1-9][0-9]{0,2}){0,6}$"));
        bool busOk = false;
        const int busNumber = bus.toInt(&busOk);
        if (!busOk || busNumber <= 0 || !chain.match(devpath).hasMatch())
            return QString();
        return QStringLiteral("usb:%1-%2").arg(busNumber).arg(devpath);
    }
    return QString();
}

bool ofDeviceNode(const QString &path, QString *port)
{
    struct stat node
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return false;
    const QString device
        = QStringLiteral("/sys/dev/char/%1:%2").arg(major(node.st_rdev)).arg(minor(node.st_rdev));
    *port = ofSysfsDevice(QFileInfo(device).canonicalFilePath());
    return true;
}

} // namespace UsbPort
