#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>

// The shape filled with colour and blurred, on a transparent image of the given size.
QImage softShadow(const QSize &size, const QPainterPath &shape, int blurRadius, const QColor &color);
