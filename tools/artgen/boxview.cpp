/*
 * Projects a box in perspective and fits it into a target rectangle. The constructor finds the eye
 * first and then the scale and offset, which toScreen applies after the rotation in toView and the
 * division in project. The face methods build on toScreen and return transforms, so flat drawing
 * in box units lands on the tilted faces.
 */
#include "boxview.h"

#include <QPolygonF>
#include <QtMath>

#include <algorithm>

BoxView::BoxView(const QVector3D &size, const Camera &camera, const QRectF &target)
    : mSize(size)
    , mCamera(camera)
    , mYawCos(std::cos(qDegreesToRadians(camera.yawDegrees)))
    , mYawSin(std::sin(qDegreesToRadians(camera.yawDegrees)))
    , mPitchCos(std::cos(qDegreesToRadians(camera.pitchDegrees)))
    , mPitchSin(std::sin(qDegreesToRadians(camera.pitchDegrees)))
{
    // The eye sits on the view axis in front of the box centre; undo pitch, then yaw.
    const float vy = -camera.distance * -mPitchSin;
    const float vz = -camera.distance * mPitchCos;
    const float wx = -vz * mYawSin;
    const float wz = vz * mYawCos;
    // With yaw 30, pitch 24 and distance 950 the eye is about 434 to the right of the centre, 386
    // above it and 752 in front.
    mEye = mSize / 2 + QVector3D(wx, vy, wz);

    QRectF bounds;
    for (int corner = 0; corner < 8; ++corner) {
        const QVector3D p(
            (corner & 1) ? size.x() : 0, (corner & 2) ? size.y() : 0, (corner & 4) ? size.z() : 0);
        const QPointF s = project(toView(p));
        // united() ignores null rectangles, so a corner needs the tiny 0.001 size to count. The
        // corners go through project() because mScale and mOffset are not known yet.
        bounds = bounds.isNull() ? QRectF(s, QSizeF(0.001, 0.001))
                                 : bounds.united(QRectF(s, QSizeF(0.001, 0.001)));
    }
    mScale = std::min(target.width() / bounds.width(), target.height() / bounds.height());
    mOffset = target.center() - bounds.center() * mScale;
}

QVector3D BoxView::toView(const QVector3D &world) const
{
    const QVector3D p = world - mSize / 2;
    const float x = p.x() * mYawCos + p.z() * mYawSin;
    const float z = -p.x() * mYawSin + p.z() * mYawCos;
    const float y = p.y() * mPitchCos + z * mPitchSin;
    const float z2 = -p.y() * mPitchSin + z * mPitchCos;
    return {x, y, z2};
}

QPointF BoxView::project(const QVector3D &view) const
{
    // The depth equals the distance at the box centre, so the scale there is 1. It must stay
    // positive, which a distance above half the box diagonal ensures.
    const qreal depth = mCamera.distance + view.z();
    return {mCamera.distance * view.x() / depth, -mCamera.distance * view.y() / depth};
}

QPointF BoxView::toScreen(const QVector3D &world) const
{
    return project(toView(world)) * mScale + mOffset;
}

bool BoxView::facesEye(const QVector3D &point, const QVector3D &normal) const
{
    return QVector3D::dotProduct(normal, mEye - point) > 0;
}

QTransform BoxView::faceTransform(const QVector3D &topLeft, const QVector3D &topRight,
    const QVector3D &bottomRight, const QVector3D &bottomLeft, qreal width, qreal height) const
{
    const QPolygonF local({QPointF(0, 0), QPointF(width, 0), QPointF(width, height), QPointF(0, height)});
    const QPolygonF screen(
        {toScreen(topLeft), toScreen(topRight), toScreen(bottomRight), toScreen(bottomLeft)});
    // Four corner pairs fix the perspective mapping of a plane. Both lists must run in the same
    // order, or the face comes out twisted or mirrored.
    QTransform transform;
    QTransform::quadToQuad(local, screen, transform);
    return transform;
}

QTransform BoxView::frontFace() const
{
    const float w = mSize.x(), h = mSize.y();
    return faceTransform({0, h, 0}, {w, h, 0}, {w, 0, 0}, {0, 0, 0}, w, h);
}

QTransform BoxView::topFace() const
{
    const float w = mSize.x(), h = mSize.y(), d = mSize.z();
    return faceTransform({0, h, d}, {w, h, d}, {w, h, 0}, {0, h, 0}, w, d);
}

QTransform BoxView::rightFace() const
{
    const float w = mSize.x(), h = mSize.y(), d = mSize.z();
    return faceTransform({w, h, 0}, {w, h, d}, {w, 0, d}, {w, 0, 0}, d, h);
}
