/*
 * Paints the converter as a shaded box, or as a bare outline for DeviceArt::None, on a transparent
 * canvas of twice the requested size that is scaled down at the end. One BoxView and one rounded
 * mesh are built per picture and shared by the drawing steps. The mesh and shadows are drawn in
 * canvas pixels through toScreen, while the labels and ports are drawn in box units under a face
 * transform. The order matters: shadow, body, face details, then the question mark for an unknown
 * device.
 */
#include "deviceart.h"

#include "boxview.h"
#include "panelparts.h"
#include "roundedboxmesh.h"
#include "softshadow.h"
#include "surfaceshader.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QtMath>

#include <algorithm>

namespace {

// Widths and offsets given in canvas pixels are multiplied by this, so they keep their size in the
// final picture. Lengths drawn under a face transform are in box units and must not be.
constexpr int kSupersample = 2;
// About 100 x 22 x 66 mm, three units to the millimetre.
const QVector3D kBoxSize(300, 66, 200);
constexpr float kEdgeRadius = 10;
constexpr int kEdgeSegments = 7;
const BoxView::Camera kCamera {30, 24, 950};
// A fixed seed makes the streaks the same in every run, so the picture only changes when the
// drawing code does.
constexpr quint32 kBrushSeed = 0x515049;

const QColor kPrintColor(205, 208, 214);
const QColor kLedGreen(60, 230, 90);
const QColor kLedAmber(255, 170, 40);

QColor mix(const QColor &a, const QColor &b, qreal t)
{
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
        a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

// Sum of the red, green and blue differences, from 0 for equal colours to 3 for black against
// white. Alpha is ignored.
qreal colorDistance(const QColor &a, const QColor &b)
{
    return std::abs(a.redF() - b.redF()) + std::abs(a.greenF() - b.greenF())
        + std::abs(a.blueF() - b.blueF());
}

Material aluminium()
{
    Material material;
    material.base = QColor(178, 183, 191);
    material.ambient = 0.32f;
    material.diffuse = 0.48f;
    material.reflection = 0.3f;
    material.specular = 0.35f;
    material.shininess = 28;
    return material;
}

// Smooth shading without a 3D renderer: each patch gets a linear gradient across its larger colour change.
void drawSurface(QPainter &painter, const BoxView &view, const QVector<Facet> &mesh, const Material &material)
{
    // The box is convex, so skipping the patches that face away is enough to hide the back; no
    // sorting by depth is needed.
    for (const Facet &facet : mesh) {
        QVector3D centre, normal;
        for (int i = 0; i < facet.points.size(); ++i) {
            centre += facet.points[i];
            // The sum of the corner normals is not normalised because facesEye only looks at the
            // sign of the dot product.
            normal += facet.normals[i];
        }
        centre /= float(facet.points.size());
        if (!view.facesEye(centre, normal))
            continue;

        QPolygonF polygon;
        QVector<QColor> colors;
        for (int i = 0; i < facet.points.size(); ++i) {
            polygon << view.toScreen(facet.points[i]);
            colors << shade(material, facet.points[i], facet.normals[i], view.eye());
        }
        // Each patch must have four corners in order around its outline. Direction A runs from the
        // middle of edge 0-1 to the middle of edge 2-3, direction B from edge 1-2 to edge 3-0.
        const QPointF startA = (polygon[0] + polygon[1]) / 2, endA = (polygon[2] + polygon[3]) / 2;
        const QPointF startB = (polygon[1] + polygon[2]) / 2, endB = (polygon[3] + polygon[0]) / 2;
        const QColor colorA0 = mix(colors[0], colors[1], 0.5), colorA1 = mix(colors[2], colors[3], 0.5);
        const QColor colorB0 = mix(colors[1], colors[2], 0.5), colorB1 = mix(colors[3], colors[0], 0.5);
        // A linear gradient can only follow one direction, so the stronger change wins. If the
        // ends differ by 0.3 along A and 0.1 along B, A is used and the change along B is lost
        // within this patch.
        const bool acrossA = colorDistance(colorA0, colorA1) >= colorDistance(colorB0, colorB1);
        QLinearGradient gradient(acrossA ? startA : startB, acrossA ? endA : endB);
        gradient.setColorAt(0, acrossA ? colorA0 : colorB0);
        gradient.setColorAt(1, acrossA ? colorA1 : colorB1);
        // The hairline of the same colour closes the seams between neighbouring patches.
        painter.setPen(
            QPen(QBrush(gradient), 1.0 * kSupersample / 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(gradient);
        painter.drawPolygon(polygon);
    }
}

// Outline of the box on the ground plane y = 0, widened by grow box units on each side. With grow
// 6 the 300 x 200 base becomes 312 x 212 with a corner radius of 16.
QPainterPath footprint(const BoxView &view, qreal grow)
{
    const QVector3D size = view.size();
    QPainterPath local;
    local.addRoundedRect(QRectF(-grow, -grow, size.x() + 2 * grow, size.z() + 2 * grow), kEdgeRadius + grow,
        kEdgeRadius + grow);
    QPainterPath screen;
    // The rounded corners are flattened to short lines first, because the perspective has to be
    // applied point by point. The path's y is the world's z.
    const QPolygonF outline = local.toFillPolygon();
    for (int i = 0; i < outline.size(); ++i) {
        const QPointF p = view.toScreen(QVector3D(float(outline[i].x()), 0, float(outline[i].y())));
        if (i == 0)
            screen.moveTo(p);
        else
            screen.lineTo(p);
    }
    screen.closeSubpath();
    return screen;
}

void drawShadow(QPainter &painter, const BoxView &view, const QSize &canvas)
{
    // Two layers: a wide one from the enlarged footprint, moved down by 6 final pixels, and a
    // tighter, darker one close under the box.
    const int s = kSupersample;
    painter.drawImage(
        QPointF(0, 6 * s), softShadow(canvas, footprint(view, 6), 26 * s, QColor(0, 0, 0, 190)));
    painter.drawImage(QPointF(0, 1 * s), softShadow(canvas, footprint(view, 0), 4 * s, QColor(0, 0, 0, 220)));
}

// Fine lengthwise streaks of brushed metal.
void drawBrushing(QPainter &painter, const QRectF &rect)
{
    // The calls on the generator must keep their order and number, since each one takes the next
    // value of the sequence and a change would alter all later streaks.
    QRandomGenerator random(kBrushSeed);
    for (int i = 0; i < 260; ++i) {
        const qreal y = rect.top() + random.bounded(rect.height());
        const qreal x = rect.left() + random.bounded(rect.width() * 0.6);
        const qreal length = rect.width() * (0.2 + random.bounded(0.6));
        const bool light = random.bounded(2) == 0;
        painter.setPen(QPen(light ? QColor(255, 255, 255, 22) : QColor(0, 0, 0, 16), 0.5));
        // On the top face the streaks start between x = 10 and 178 and are 56 to 224 long. One
        // that starts at 150 with a length of 200 would end at 350, so it is cut at the right
        // edge, 290.
        painter.drawLine(QPointF(x, y), QPointF(std::min(rect.right(), x + length), y));
    }
}

QString modelLine(DeviceArt art)
{
    switch (art) {
    case DeviceArt::Hdmi:
        return QStringLiteral("HDMI  \u2022  USB VIDEO CONVERTER");
    case DeviceArt::Sdi:
        return QStringLiteral("SDI  \u2022  USB VIDEO CONVERTER");
    default:
        return QStringLiteral("USB VIDEO CONVERTER");
    }
}

void drawTop(QPainter &painter, const BoxView &view, DeviceArt art)
{
    const QVector3D size = view.size();
    const QRectF flat(kEdgeRadius, kEdgeRadius, size.x() - 2 * kEdgeRadius, size.z() - 2 * kEdgeRadius);
    // setTransform replaces the previous transform, so each face can be set without a reset in
    // between. The last one stays active after the face is drawn.
    painter.setTransform(view.topFace());
    drawBrushing(painter, flat);
    const QRectF brand(flat.left(), flat.top() + flat.height() * 0.32, flat.width(), flat.height() * 0.18);
    PanelParts::drawEngraving(painter, brand, QStringLiteral("ODREX Q-PIX"), 27, Qt::AlignCenter, 3);
    const QRectF line(flat.left(), brand.bottom() + 8, flat.width(), 14);
    PanelParts::drawEngraving(painter, line, modelLine(art), 9.5, Qt::AlignCenter, 1.5);
}

void drawFront(QPainter &painter, const BoxView &view, DeviceArt art)
{
    const QVector3D size = view.size();
    painter.setTransform(view.frontFace());
    // The bezel is 256 x 38 units with its centre at (150, 33). drawOutline repeats this rectangle
    // for its dashed panel, so the two have to change together.
    const QRectF bezel(22, 14, size.x() - 44, size.y() - 28);
    PanelParts::drawBezel(painter, bezel, 6);
    const qreal midY = bezel.center().y();

    switch (art) {
    case DeviceArt::Hdmi: {
        const QRectF port(bezel.center().x() - 6, midY - 8.5, 48, 18);
        PanelParts::drawHdmiPort(painter, port);
        // The label is right-aligned in a box that ends 12 units before the port: the port starts
        // at x = 144, the label runs from 32 to 132.
        PanelParts::drawPrint(painter,
            QRectF(bezel.left() + 10, midY - 8, port.left() - bezel.left() - 22, 16), QStringLiteral("HDMI"),
            12, kPrintColor, Qt::AlignRight | Qt::AlignVCenter);
        break;
    }
    case DeviceArt::Sdi: {
        const qreal radius = 11.5;
        // The jacks sit 3 units below the middle to leave room for the labels above them: the
        // labels end at y = 21.5, and a radius of 11.5 around y = 36 begins at 24.5.
        const QPointF in(bezel.center().x() - 4, midY + 3), out(in.x() + 52, midY + 3);
        PanelParts::drawBncJack(painter, in, radius);
        PanelParts::drawBncJack(painter, out, radius);
        for (const auto &[centre, label] :
            {std::pair(in, QStringLiteral("IN")), std::pair(out, QStringLiteral("OUT"))})
            PanelParts::drawPrint(painter, QRectF(centre.x() - 20, bezel.top() + 1.5, 40, 6), label, 6.5,
                kPrintColor, Qt::AlignCenter);
        PanelParts::drawPrint(painter,
            QRectF(bezel.left() + 10, midY - 8, in.x() - radius * 1.3 - bezel.left() - 22, 16),
            QStringLiteral("SDI"), 12, kPrintColor, Qt::AlignRight | Qt::AlignVCenter);
        break;
    }
    // An unknown device gets the product name in place of a port, and below an amber light instead
    // of a green one.
    default:
        PanelParts::drawPrint(painter, QRectF(bezel.left() + 10, midY - 8, 120, 16), QStringLiteral("Q-PIX"),
            12, kPrintColor, Qt::AlignLeft | Qt::AlignVCenter);
        break;
    }
    PanelParts::drawLed(painter, QPointF(bezel.right() - 16, midY), 2.6,
        art == DeviceArt::Unknown ? kLedAmber : kLedGreen, true);
}

void drawSide(QPainter &painter, const BoxView &view)
{
    const QVector3D size = view.size();
    painter.setTransform(view.rightFace());
    // On this face x runs from the front of the box to the back, so the port covers 84 to 116 of
    // the 200 units of depth and the symbol follows at 126.
    const QRectF port(size.z() * 0.42, size.y() / 2 - 15, 32, 30);
    PanelParts::drawUsbBPort(painter, port);
    PanelParts::drawUsbSymbol(
        painter, QRectF(port.right() + 10, size.y() / 2 - 6, 24, 12), kPrintColor.darker(160));
}

void drawQuestionMark(QPainter &painter, const QSize &canvas)
{
    QFont font {QString::fromLatin1(PanelParts::kFontFamily)};
    font.setPixelSize(canvas.height() * 62 / 100);
    font.setBold(true);
    QPainterPath glyph;
    glyph.addText(0, 0, font, QStringLiteral("?"));
    const QRectF bounds = glyph.boundingRect();
    // Text is placed by its baseline, so the glyph is moved by the centre of its real bounds. That
    // puts it in the middle of the width and at 44% of the height, whatever the font's metrics
    // are.
    glyph.translate(QPointF(canvas.width() / 2.0, canvas.height() * 0.44) - bounds.center());

    // The transform of the right face is still set from drawSide, and the glyph is in canvas
    // pixels.
    painter.resetTransform();
    painter.drawImage(
        QPointF(0, 5 * kSupersample), softShadow(canvas, glyph, 14 * kSupersample, QColor(0, 0, 0, 220)));
    const QRectF box = glyph.boundingRect();
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, QColor(255, 214, 120));
    fill.setColorAt(1, QColor(235, 150, 30));
    painter.setPen(QPen(QColor(90, 50, 0), 2.0 * kSupersample));
    painter.setBrush(fill);
    painter.drawPath(glyph);
}

// Convex outline of what the eye sees of the box.
QPolygonF silhouette(const BoxView &view, const QVector<Facet> &mesh)
{
    QVector<QPointF> points;
    // Points of hidden patches can be included as well: the box is convex, so the hull of all
    // projected points is its outline.
    for (const Facet &facet : mesh)
        for (const QVector3D &p : facet.points)
            points << view.toScreen(p);
    std::sort(points.begin(), points.end(), [](const QPointF &a, const QPointF &b) {
        return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
    });
    auto cross = [](const QPointF &o, const QPointF &a, const QPointF &b) {
        return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
    };
    QVector<QPointF> hull(2 * points.size());
    int k = 0;
    // Builds one chain of the hull from left to right. A point that makes no strict turn is
    // dropped, which also removes duplicates and points on a straight line. For the unit square,
    // (0,1) is dropped when (1,0) arrives, leaving (0,0), (1,0), (1,1).
    for (const QPointF &p : points) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0)
            --k;
        hull[k++] = p;
    }
    // The way back adds the other chain. The limit k + 1 keeps the loop from removing points of
    // the first one.
    for (int i = points.size() - 2, lower = k + 1; i >= 0; --i) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0)
            --k;
        hull[k++] = points[i];
    }
    // The second chain ends on the starting point again, so the last entry is left out.
    hull.resize(k - 1);
    return QPolygonF(hull);
}

void drawOutline(QPainter &painter, const BoxView &view, const QVector<Facet> &mesh)
{
    const QVector3D s = view.size();
    const float r = kEdgeRadius;
    // Distance from a sharp edge to the middle of its rounding, measured along either face: 10 *
    // (1 - 0.707), about 2.93. The corner below is therefore near (297.07, 63.07, 2.93).
    const float m = r * (1 - float(M_SQRT1_2));
    const QPolygonF hull = silhouette(view, mesh);

    QLinearGradient ghost(hull.boundingRect().topLeft(), hull.boundingRect().bottomLeft());
    ghost.setColorAt(0, QColor(255, 255, 255, 16));
    ghost.setColorAt(1, QColor(255, 255, 255, 4));
    painter.setPen(
        QPen(QColor(108, 110, 116), 1.5 * kSupersample, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(ghost);
    painter.drawPolygon(hull);

    // The three visible edges, along the middle of their rounding.
    painter.setPen(QPen(QColor(84, 86, 92), 1.2 * kSupersample, Qt::SolidLine, Qt::RoundCap));
    const QVector3D corner(s.x() - m, s.y() - m, m);
    painter.drawLine(view.toScreen({r, s.y() - m, m}), view.toScreen(corner));
    painter.drawLine(view.toScreen(corner), view.toScreen({s.x() - m, s.y() - m, s.z() - r}));
    painter.drawLine(view.toScreen(corner), view.toScreen({s.x() - m, r, m}));

    // The port panel, dashed, so the empty place still reads as the device.
    painter.setTransform(view.frontFace());
    painter.setPen(QPen(QColor(84, 86, 92), 1.2, Qt::DashLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(22, 14, s.x() - 44, s.y() - 28), 6, 6);
    painter.resetTransform();
}

} // namespace

QImage paintDeviceArt(DeviceArt art, const QSize &size)
{
    const QSize canvas = size * kSupersample;
    QImage image(canvas, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it has to be cleared before anything is blended onto
    // it.
    image.fill(Qt::transparent);

    // The window shows the picture in a 253-pixel-high label, so the device keeps clear of the top and bottom
    // rows.
    const QRectF target(QPointF(canvas.width() * 0.08, canvas.height() * 0.14),
        QPointF(canvas.width() * 0.92, canvas.height() * 0.84));
    const BoxView view(kBoxSize, kCamera, target);
    const QVector<Facet> mesh = roundedBoxMesh(kBoxSize, kEdgeRadius, kEdgeSegments);

    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    if (art == DeviceArt::None) {
        drawOutline(painter, view, mesh);
    } else {
        drawShadow(painter, view, canvas);
        drawSurface(painter, view, mesh, aluminium());
        drawTop(painter, view, art);
        drawFront(painter, view, art);
        drawSide(painter, view);
        if (art == DeviceArt::Unknown)
            drawQuestionMark(painter, canvas);
    }
    // Drawing has to be finished before the image is read. The canvas has the same proportions as
    // the result, so ignoring the aspect ratio distorts nothing.
    painter.end();

    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}
