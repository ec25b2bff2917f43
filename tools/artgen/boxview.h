#pragma once

#include <QPointF>
#include <QRectF>
#include <QTransform>
#include <QVector3D>

// A box of the given size seen in perspective from the front right and above, fitted into a target rectangle.
// World axes: x to the right along the width, y up, z from the front face to the back.
class BoxView
{
public:
    struct Camera
    {
        float yawDegrees;
        float pitchDegrees;
        float distance;
    };

    BoxView(const QVector3D &size, const Camera &camera, const QRectF &target);

    QVector3D size() const { return mSize; }
    QPointF toScreen(const QVector3D &world) const;
    QVector3D eye() const { return mEye; }
    bool facesEye(const QVector3D &point, const QVector3D &normal) const;

    // Maps a face's own coordinates (u to the right, v downwards, in box units) onto the screen.
    QTransform frontFace() const;
    QTransform topFace() const;
    QTransform rightFace() const;

private:
    QVector3D toView(const QVector3D &world) const;
    QPointF project(const QVector3D &view) const;
    QTransform faceTransform(const QVector3D &topLeft, const QVector3D &topRight,
        const QVector3D &bottomRight, const QVector3D &bottomLeft, qreal width, qreal height) const;

    QVector3D mSize;
    Camera mCamera;
    float mYawCos;
    float mYawSin;
    float mPitchCos;
    float mPitchSin;
    QVector3D mEye;
    qreal mScale = 1;
    QPointF mOffset;
};
