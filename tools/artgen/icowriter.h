#pragma once

#include <QByteArray>
#include <QImage>

// A Windows icon file holding one 32-bit image (at most 256 x 256).
QByteArray encodeIco(const QImage &image);
