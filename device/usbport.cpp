#include "usbport.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

namespace UsbPort {

namespace {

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

QString ofHidPath(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    QString port;
    if (!resolved.isEmpty() && ofDeviceNode(resolved, &port))
        return port;
    return ofLibusbPath(QFileInfo(resolved.isEmpty() ? path : resolved).fileName());
}

} // namespace UsbPort
