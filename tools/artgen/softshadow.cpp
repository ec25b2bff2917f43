/*
 * Draws the coverage of a path into an alpha mask, blurs it along rows and columns, and scales the
 * result by the alpha of the colour. The blur works on floats so that repeated passes do not pile
 * up rounding steps.
 */
#include "softshadow.h"

#include <QPainter>
#include <QVector>

#include <algorithm>

namespace {

// Three box blurs in a row come close to a Gaussian.
constexpr int kBoxPasses = 3;

// Averages 2 * radius + 1 samples with a running sum, so the work per sample does not grow with
// the radius. Beyond the ends the edge value is repeated, and count must be at least 1. With
// radius 1, the values 0, 3, 0 become 1, 1, 1.
void boxBlurLine(float *data, int count, int stride, int radius, QVector<float> &scratch)
{
    scratch.resize(count);
    const float scale = 1.0f / float(2 * radius + 1);
    float sum = 0;
    for (int i = -radius; i <= radius; ++i)
        sum += data[std::clamp(i, 0, count - 1) * stride];
    for (int i = 0; i < count; ++i) {
        // Kept apart from data because the sum still has to subtract the unblurred values further
        // back.
        scratch[i] = sum * scale;
        sum += data[std::min(i + radius + 1, count - 1) * stride] - data[std::max(i - radius, 0) * stride];
    }
    for (int i = 0; i < count; ++i)
        data[i * stride] = scratch[i];
}

} // namespace

QImage softShadow(const QSize &size, const QPainterPath &shape, int blurRadius, const QColor &color)
{
    QImage mask(size, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(shape, Qt::black);
    }

    const int width = size.width(), height = size.height();
    QVector<float> alpha(width * height);
    for (int y = 0; y < height; ++y) {
        const uchar *line = mask.constScanLine(y);
        for (int x = 0; x < width; ++x)
            alpha[y * width + x] = line[x] / 255.0f;
    }
    // The passes add up: 12 gives 4 in each of three. Values under 6 all give 1, so some blur
    // remains.
    const int passRadius = std::max(1, blurRadius / kBoxPasses);
    QVector<float> scratch;
    for (int pass = 0; pass < kBoxPasses; ++pass) {
        for (int y = 0; y < height; ++y)
            boxBlurLine(alpha.data() + y * width, width, 1, passRadius, scratch);
        for (int x = 0; x < width; ++x)
            boxBlurLine(alpha.data() + x, height, width, passRadius, scratch);
    }

    // This format is not premultiplied, so each pixel carries the full colour and only alpha
    // varies.
    QImage shadow(size, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(shadow.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int a = std::clamp(int(alpha[y * width + x] * color.alpha()), 0, 255);
            line[x] = qRgba(color.red(), color.green(), color.blue(), a);
        }
    }
    return shadow;
}
