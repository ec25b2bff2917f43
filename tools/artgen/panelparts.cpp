/*
 * Paints connectors, lamps and lettering as flat vector layers from back to front, such as a metal
 * body, then a dark cavity, then the contacts inside. Most measures are fractions of the rectangle
 * or radius passed in, so the parts scale with it, while the outline widths are fixed in the
 * caller's units. Text is filled as glyph outlines and placed by its visible ink, not by font
 * metrics. The drawing functions leave their own pen and brush set on the painter, so callers must
 * set theirs again afterwards.
 */
#include "panelparts.h"

#include <QLinearGradient>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QtMath>

namespace PanelParts {

namespace {

const QColor kShellLight(232, 234, 238);
const QColor kShellDark(120, 124, 130);
const QColor kCavity(8, 8, 10);
const QColor kGold(214, 176, 84);
const QColor kOutline(20, 20, 22, 200);

// The darkest stop lies just below the middle and the bottom is dimmer than the top, which gives
// the shell a rounded metal sheen under light from above.
QLinearGradient shellGradient(const QRectF &rect)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, kShellLight);
    gradient.setColorAt(0.55, kShellDark);
    gradient.setColorAt(1, kShellLight.darker(130));
    return gradient;
}

// Qt takes whole pixel sizes above zero, so the size is rounded and held at 1 or more: 7.6 becomes
// 8 and 0.3 becomes 1. Hinting is discouraged so that glyph outlines keep their true shape instead
// of being fitted to a pixel grid.
QFont panelFont(qreal pixelSize, bool bold)
{
    QFont font {QString::fromLatin1(kFontFamily)};
    font.setPixelSize(qMax(1, qRound(pixelSize)));
    font.setBold(bold);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// Lays the text out at the origin, measures its outline and moves that box against rect. Since
// only the ink counts, a word with descenders is centred differently from one without. Text larger
// than rect is neither wrapped nor clipped. Without a matching flag it goes to the left and to the
// top.
void drawTextPath(QPainter &painter, const QRectF &rect, const QString &text, const QFont &font,
    Qt::Alignment alignment, const QBrush &brush, const QPointF &offset = {})
{
    QPainterPath path;
    path.addText(0, 0, font, text);
    const QRectF bounds = path.boundingRect();
    // Taking off bounds.left() cancels the gap before the first glyph: with rect.left() = 10 and
    // ink starting at 2, x is 8 and the ink lands on 10.
    qreal x = rect.left() - bounds.left();
    if (alignment & Qt::AlignHCenter)
        x = rect.center().x() - bounds.center().x();
    else if (alignment & Qt::AlignRight)
        x = rect.right() - bounds.right();
    // The baseline is at 0, so bounds.top() is usually negative: a rect top of 5 and a bounds top
    // of -12 give y = 17.
    qreal y = rect.top() - bounds.top();
    if (alignment & Qt::AlignVCenter)
        y = rect.center().y() - bounds.center().y();
    else if (alignment & Qt::AlignBottom)
        y = rect.bottom() - bounds.bottom();
    // The offset comes after the alignment, so two copies of a text differ by exactly that offset.
    painter.fillPath(path.translated(QPointF(x, y) + offset), brush);
}

} // namespace

void drawBezel(QPainter &painter, const QRectF &rect, qreal radius)
{
    QLinearGradient body(rect.topLeft(), rect.bottomLeft());
    body.setColorAt(0, QColor(22, 23, 26));
    body.setColorAt(1, QColor(40, 42, 47));
    painter.setPen(QPen(QColor(10, 10, 12), 1.2));
    painter.setBrush(body);
    painter.drawRoundedRect(rect, radius, radius);
    // A lit lower lip sells the recess.
    painter.setPen(QPen(QColor(255, 255, 255, 60), 0.8));
    painter.setBrush(Qt::NoBrush);
    // The line stops one radius short of each side, where the rounded corners begin to curve away.
    painter.drawLine(QPointF(rect.left() + radius, rect.bottom() + 0.6),
        QPointF(rect.right() - radius, rect.bottom() + 0.6));
}

void drawHdmiPort(QPainter &painter, const QRectF &rect)
{
    const qreal w = rect.width(), h = rect.height();
    const qreal chamfer = h * 0.42;
    // The outline drawn inset units further in on every side. Cutting the chamfer by 0.4 of the
    // inset keeps the slanted walls close to the straight ones, at 1.13 times the inset; an
    // unchanged chamfer would make them 1.41 times.
    auto shape = [&](qreal inset) {
        const QRectF r = rect.adjusted(inset, inset, -inset, -inset);
        const qreal c = chamfer - inset * 0.4;
        return QPolygonF({r.topLeft(), r.topRight(), QPointF(r.right(), r.bottom() - c),
            QPointF(r.right() - c, r.bottom()), QPointF(r.left() + c, r.bottom()),
            QPointF(r.left(), r.bottom() - c)});
    };
    painter.setPen(QPen(kOutline, 0.8));
    painter.setBrush(shellGradient(rect));
    painter.drawPolygon(shape(0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(kCavity);
    painter.drawPolygon(shape(h * 0.12));

    // Measured in heights, the tongue spans 0.30 to 0.56 and its pins reach 0.64, which stays
    // within the cavity's 0.12 to 0.88.
    const QRectF tongue(rect.left() + w * 0.16, rect.top() + h * 0.30, w * 0.68, h * 0.26);
    QLinearGradient tongueGradient(tongue.topLeft(), tongue.bottomLeft());
    tongueGradient.setColorAt(0, QColor(70, 72, 78));
    tongueGradient.setColorAt(1, QColor(30, 31, 34));
    painter.setBrush(tongueGradient);
    painter.drawRect(tongue);
    painter.setPen(QPen(kGold, tongue.width() / 60));
    for (int pin = 0; pin < 10; ++pin) {
        // The 0.75 and 10.5 centre the row of ten: the first pin sits at 0.071 of the width and
        // the last at 0.929.
        const qreal x = tongue.left() + tongue.width() * (pin + 0.75) / 10.5;
        painter.drawLine(QPointF(x, tongue.bottom()), QPointF(x, tongue.bottom() + h * 0.08));
    }
}

// After the nut and studs, concentric discs go from large to small, each leaving a ring of the one
// before, so their order matters. The radius is that of the barrel; the nut reaches 1.28 times as
// far, so the caller must leave room for it.
void drawBncJack(QPainter &painter, const QPointF &centre, qreal radius)
{
    // Hex nut behind the barrel.
    QPolygonF nut;
    for (int i = 0; i < 6; ++i) {
        // Starting at 30 degrees puts corners at the top and bottom and flat sides to the left and
        // right. Those sides lie 1.11 radii out, so the studs, which reach 1.22, show beyond them.
        const qreal angle = qDegreesToRadians(30.0 + 60.0 * i);
        nut << centre + QPointF(std::cos(angle), std::sin(angle)) * radius * 1.28;
    }
    const QRectF nutBounds = nut.boundingRect();
    QLinearGradient nutGradient(nutBounds.topLeft(), nutBounds.bottomRight());
    nutGradient.setColorAt(0, QColor(205, 207, 212));
    nutGradient.setColorAt(1, QColor(88, 90, 96));
    painter.setPen(QPen(kOutline, 0.8));
    painter.setBrush(nutGradient);
    painter.drawPolygon(nut);

    // Bayonet studs on either side.
    painter.setBrush(QColor(200, 202, 206));
    for (int side : {-1, 1})
        painter.drawEllipse(centre + QPointF(side * radius * 1.02, 0), radius * 0.2, radius * 0.2);

    // The centre of the gradient is half a radius up and to the left, so the barrel looks lit from
    // there.
    QRadialGradient barrel(centre - QPointF(radius * 0.3, radius * 0.4), radius * 1.4);
    barrel.setColorAt(0, QColor(250, 250, 252));
    barrel.setColorAt(0.6, QColor(168, 172, 178));
    barrel.setColorAt(1, QColor(92, 95, 100));
    painter.setBrush(barrel);
    painter.drawEllipse(centre, radius, radius);

    painter.setPen(Qt::NoPen);
    painter.setBrush(kCavity);
    painter.drawEllipse(centre, radius * 0.74, radius * 0.74);
    QRadialGradient dielectric(centre - QPointF(radius * 0.15, radius * 0.2), radius * 0.6);
    dielectric.setColorAt(0, QColor(246, 244, 236));
    dielectric.setColorAt(1, QColor(190, 186, 176));
    painter.setBrush(dielectric);
    painter.drawEllipse(centre, radius * 0.52, radius * 0.52);
    painter.setBrush(kGold);
    painter.drawEllipse(centre, radius * 0.17, radius * 0.17);
    painter.setBrush(kCavity);
    painter.drawEllipse(centre, radius * 0.07, radius * 0.07);
}

// Layered like the HDMI port, but with the top corners cut and the bottom ones square.
void drawUsbBPort(QPainter &painter, const QRectF &rect)
{
    const qreal chamfer = rect.width() * 0.2;
    auto shape = [&](qreal inset) {
        const QRectF r = rect.adjusted(inset, inset, -inset, -inset);
        const qreal c = chamfer - inset * 0.4;
        return QPolygonF(
            {QPointF(r.left() + c, r.top()), QPointF(r.right() - c, r.top()), QPointF(r.right(), r.top() + c),
                r.bottomRight(), r.bottomLeft(), QPointF(r.left(), r.top() + c)});
    };
    painter.setPen(QPen(kOutline, 0.8));
    painter.setBrush(shellGradient(rect));
    painter.drawPolygon(shape(0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(kCavity);
    painter.drawPolygon(shape(rect.width() * 0.09));

    const QRectF tongue(rect.center().x() - rect.width() * 0.24, rect.center().y() - rect.height() * 0.2,
        rect.width() * 0.48, rect.height() * 0.44);
    painter.setBrush(QColor(226, 226, 222));
    painter.drawRect(tongue);
    painter.setBrush(kGold);
    const qreal pinWidth = tongue.width() * 0.22, pinHeight = tongue.height() * 0.12;
    for (int column : {0, 1}) {
        // With pins 0.22 wide, starts at 0.12 and 0.66 leave an equal margin of 0.12 on both
        // sides.
        const qreal x = tongue.left() + tongue.width() * (column ? 0.66 : 0.12);
        painter.drawRect(QRectF(x, tongue.top() - pinHeight, pinWidth, pinHeight));
        painter.drawRect(QRectF(x, tongue.bottom(), pinWidth, pinHeight));
    }
}

// The strokes come first and the solid end marks cover their ends: the stem runs to 0.84 of the
// width while the arrowhead begins at 0.80. A translucent colour would show these overlaps as
// darker spots.
void drawUsbSymbol(QPainter &painter, const QRectF &rect, const QColor &color)
{
    // Trident lying on its side, pointing to the right.
    const qreal h = rect.height(), w = rect.width();
    const qreal midY = rect.center().y();
    painter.setPen(QPen(color, h * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(rect.left() + w * 0.12, midY), QPointF(rect.right() - w * 0.16, midY));
    QPainterPath upper;
    upper.moveTo(rect.left() + w * 0.3, midY);
    upper.lineTo(rect.left() + w * 0.45, rect.top() + h * 0.18);
    upper.lineTo(rect.left() + w * 0.62, rect.top() + h * 0.18);
    painter.drawPath(upper);
    QPainterPath lower;
    lower.moveTo(rect.left() + w * 0.42, midY);
    lower.lineTo(rect.left() + w * 0.55, rect.bottom() - h * 0.18);
    lower.lineTo(rect.left() + w * 0.7, rect.bottom() - h * 0.18);
    painter.drawPath(lower);

    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QPointF(rect.left() + w * 0.1, midY), h * 0.13, h * 0.13);
    painter.drawEllipse(QPointF(rect.left() + w * 0.66, rect.top() + h * 0.18), h * 0.1, h * 0.1);
    painter.drawRect(QRectF(rect.left() + w * 0.7, rect.bottom() - h * 0.28, h * 0.2, h * 0.2));
    painter.drawPolygon(QPolygonF({QPointF(rect.right(), midY),
        QPointF(rect.right() - w * 0.2, midY - h * 0.16), QPointF(rect.right() - w * 0.2, midY + h * 0.16)}));
}

void drawLed(QPainter &painter, const QPointF &centre, qreal radius, const QColor &color, bool lit)
{
    painter.setPen(Qt::NoPen);
    if (lit) {
        // The halo fades to nothing at 4.5 radii, far outside the lamp itself, so a lit lamp needs
        // free space around it.
        QRadialGradient glow(centre, radius * 4.5);
        QColor halo = color;
        halo.setAlpha(150);
        glow.setColorAt(0, halo);
        halo.setAlpha(0);
        glow.setColorAt(1, halo);
        painter.setBrush(glow);
        painter.drawEllipse(centre, radius * 4.5, radius * 4.5);
    }
    // Painted after the halo and in both states, so a dark rim separates the lens from its glow.
    painter.setBrush(QColor(12, 12, 14));
    painter.drawEllipse(centre, radius * 1.35, radius * 1.35);
    QRadialGradient lens(centre - QPointF(radius * 0.3, radius * 0.35), radius * 1.2);
    // darker(250) divides the brightness by 2.5 and darker(500) by 5, so an unlit lens keeps a
    // trace of its colour: a value of 250 falls to 100 in the centre and 50 at the edge.
    lens.setColorAt(0, lit ? QColor(255, 255, 255) : color.darker(250));
    lens.setColorAt(0.35, lit ? color.lighter(130) : color.darker(300));
    lens.setColorAt(1, lit ? color.darker(140) : color.darker(500));
    painter.setBrush(lens);
    painter.drawEllipse(centre, radius, radius);
}

void drawPrint(QPainter &painter, const QRectF &rect, const QString &text, qreal pixelSize,
    const QColor &color, Qt::Alignment alignment, bool bold)
{
    painter.setPen(Qt::NoPen);
    drawTextPath(painter, rect, text, panelFont(pixelSize, bold), alignment, color);
}

// The light copy goes first, shifted down by 5 percent of the text size, and the dark copy covers
// all but a thin edge below each stroke. In the reverse order the light text would lie over the
// dark cut.
void drawEngraving(QPainter &painter, const QRectF &rect, const QString &text, qreal pixelSize,
    Qt::Alignment alignment, qreal letterSpacing)
{
    QFont font = panelFont(pixelSize, true);
    // Absolute spacing adds a fixed distance between letters, in the same units as pixelSize,
    // whatever the letter widths; 0 keeps the font's own spacing.
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    painter.setPen(Qt::NoPen);
    const qreal lip = pixelSize * 0.05;
    drawTextPath(painter, rect, text, font, alignment, QColor(255, 255, 255, 130), QPointF(0, lip));
    drawTextPath(painter, rect, text, font, alignment, QColor(52, 55, 62, 170));
}

} // namespace PanelParts
