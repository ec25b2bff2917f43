#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>

// Connectors and markings drawn face-on in a face's own coordinates (box units).
namespace PanelParts {

constexpr char kFontFamily[] = "Bitstream Vera Sans";

void drawBezel(QPainter &painter, const QRectF &rect, qreal radius);
void drawHdmiPort(QPainter &painter, const QRectF &rect);
void drawBncJack(QPainter &painter, const QPointF &centre, qreal radius);
void drawUsbBPort(QPainter &painter, const QRectF &rect);
void drawUsbSymbol(QPainter &painter, const QRectF &rect, const QColor &color);
void drawLed(QPainter &painter, const QPointF &centre, qreal radius, const QColor &color, bool lit);
void drawPrint(QPainter &painter, const QRectF &rect, const QString &text, qreal pixelSize,
    const QColor &color, Qt::Alignment alignment, bool bold = true);
// Text cut into metal: a dark stroke with a light lip below it.
void drawEngraving(QPainter &painter, const QRectF &rect, const QString &text, qreal pixelSize,
    Qt::Alignment alignment, qreal letterSpacing = 0);

} // namespace PanelParts
