/*
 * Paints the application icon on a fixed 512-pixel master and then scales it to the requested
 * size, so the proportions are set at one resolution. The layers go from back to front: a rounded
 * tile, the HDMI picture from paintDeviceArt, then a round badge with an arrow.
 */
#include "appicon.h"

#include "deviceart.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kMasterSize = 512;
const QColor kAccent(56, 158, 217);

void drawUpdateBadge(QPainter &painter, const QPointF &centre, qreal radius)
{
    painter.setPen(QPen(QColor(20, 22, 26), radius * 0.12));
    QLinearGradient fill(centre - QPointF(0, radius), centre + QPointF(0, radius));
    fill.setColorAt(0, kAccent.lighter(125));
    fill.setColorAt(1, kAccent.darker(125));
    painter.setBrush(fill);
    painter.drawEllipse(centre, radius, radius);

    // The arrow is laid out in fractions of the radius, so it grows with the disc: the tip is 0.62
    // above the centre, the shaft ends 0.58 below it, and the head reaches 0.575 to either side.
    const qreal w = radius * 0.5;
    QPainterPath arrow;
    arrow.moveTo(centre + QPointF(0, -radius * 0.62));
    arrow.lineTo(centre + QPointF(w * 1.15, -radius * 0.02));
    arrow.lineTo(centre + QPointF(w * 0.42, -radius * 0.02));
    arrow.lineTo(centre + QPointF(w * 0.42, radius * 0.58));
    arrow.lineTo(centre + QPointF(-w * 0.42, radius * 0.58));
    arrow.lineTo(centre + QPointF(-w * 0.42, -radius * 0.02));
    arrow.lineTo(centre + QPointF(-w * 1.15, -radius * 0.02));
    arrow.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPath(arrow);
}

} // namespace

QImage paintAppIcon(int size)
{
    QImage master(kMasterSize, kMasterSize, QImage::Format_ARGB32_Premultiplied);
    master.fill(Qt::transparent);
    QPainter painter(&master);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);

    const QRectF tile = QRectF(master.rect()).adjusted(16, 16, -16, -16);
    QLinearGradient background(tile.topLeft(), tile.bottomLeft());
    background.setColorAt(0, QColor(74, 78, 86));
    background.setColorAt(1, QColor(30, 31, 34));
    painter.setPen(QPen(QColor(110, 114, 122), 6));
    painter.setBrush(background);
    painter.drawRoundedRect(tile, 96, 96);

    const QImage device = paintDeviceArt(DeviceArt::Hdmi, QSize(540, 360));
    // The picture is wider than the master: it runs from x = -14 to 526, so 14 pixels are cut off
    // on both sides. Its own 8% margins still keep the box between about 29 and 483, inside the
    // tile.
    painter.drawImage(QRectF(-14, 40, 540, 360), device);
    drawUpdateBadge(painter, QPointF(kMasterSize * 0.74, kMasterSize * 0.74), kMasterSize * 0.18);
    painter.end();

    return master.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}
