/*
 * Packs one picture into icon file bytes in a fixed sequence: directory header, directory entry,
 * bitmap header, colour rows, then a 1-bit transparency mask. The sizes are worked out first
 * because the entry states the length and offset of data that follows it. Readers find the fields
 * by position alone, so each one must be appended in this order and at exactly this width.
 */
#include "icowriter.h"

#include <QtEndian>

namespace {

constexpr quint16 kIconResourceType = 1;
constexpr quint16 kBitsPerPixel = 32;
constexpr quint32 kDirectorySize = 6;
constexpr quint32 kEntrySize = 16;
constexpr quint32 kBitmapHeaderSize = 40;

template<typename T>
void append(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

} // namespace

QByteArray encodeIco(const QImage &source)
{
    // Fixes the pixel layout, so the scan lines below can be read as QRgb with plain, not
    // premultiplied, colour values.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int width = image.width(), height = image.height();
    // The 1-bit AND mask rows are padded to whole 32-bit words.
    const int maskStride = ((width + 31) / 32) * 4;
    // For 48 x 48 pixels the mask stride is 8 bytes, so this is 40 + 9216 + 384 = 9640.
    const quint32 bitmapSize = kBitmapHeaderSize + quint32(width * height * 4 + maskStride * height);

    QByteArray out;
    append<quint16>(out, 0);
    append<quint16>(out, kIconResourceType);
    append<quint16>(out, 1);

    // A byte cannot hold 256, so the format stores that size as 0.
    out.append(char(width >= 256 ? 0 : width));
    out.append(char(height >= 256 ? 0 : height));
    out.append(char(0)); // no palette
    out.append(char(0));
    append<quint16>(out, 1); // colour planes
    append<quint16>(out, kBitsPerPixel);
    append<quint32>(out, bitmapSize);
    append<quint32>(out, kDirectorySize + kEntrySize);

    // The bitmap's height counts the colour rows and the mask rows.
    append<quint32>(out, kBitmapHeaderSize);
    append<qint32>(out, width);
    append<qint32>(out, height * 2);
    append<quint16>(out, 1);
    append<quint16>(out, kBitsPerPixel);
    append<quint32>(out, 0); // uncompressed
    append<quint32>(out, quint32(width * height * 4 + maskStride * height));
    for (int i = 0; i < 4; ++i)
        append<quint32>(out, 0);

    // A positive bitmap height means the bottom row comes first; the mask below follows the same
    // order.
    for (int y = height - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            out.append(char(qBlue(line[x])));
            out.append(char(qGreen(line[x])));
            out.append(char(qRed(line[x])));
            out.append(char(qAlpha(line[x])));
        }
    }
    for (int y = height - 1; y >= 0; --y) {
        QByteArray row(maskStride, 0);
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        // A set bit marks a fully transparent pixel, with the leftmost pixel in the highest bit: x
        // = 10 sets 0x20 in byte 1.
        for (int x = 0; x < width; ++x)
            if (qAlpha(line[x]) == 0)
                row[x / 8] = char(row.at(x / 8) | (0x80 >> (x % 8)));
        out.append(row);
    }
    return out;
}
