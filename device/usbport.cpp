#include "usbport.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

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

// hidapi's libusb backend names an interface by its place: "1-2.3:1.0".
QString ofLibusbPath(const QString &name)
{
    static const QRegularExpression form(
        QStringLiteral("^([0-9]{1,3})-([0-9]{1,3}(?:\\.[0-9]{1,3}){0,6}):[0-9]{1,3}\\.[0-9]{1,3}$"));
    const QRegularExpressionMatch match = form.match(name);
    return match.hasMatch() ? QStringLiteral("usb:%1-%2").arg(match.captured(1), match.captured(2))
                            : QString();
}

} // namespace

QString name(int bus, const QVector<int> &ports)
{
    QStringList chain;
    for (const int port : ports)
        chain << QString::number(port);
    return QStringLiteral("usb:%1-%2").arg(bus).arg(chain.join(QLatin1Char('.')));
}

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

QString ofHidPath(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    struct stat node
    {
    };
    if (!resolved.isEmpty() && ::stat(QFile::encodeName(resolved).constData(), &node) == 0
        && S_ISCHR(node.st_mode)) {
        const QString device
            = QStringLiteral("/sys/dev/char/%1:%2").arg(major(node.st_rdev)).arg(minor(node.st_rdev));
        return ofSysfsDevice(QFileInfo(device).canonicalFilePath());
    }
    return ofLibusbPath(QFileInfo(resolved.isEmpty() ? path : resolved).fileName());
}

} // namespace UsbPort
