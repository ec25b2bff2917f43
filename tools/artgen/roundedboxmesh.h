#pragma once

#include <QVector3D>
#include <QVector>

// One flat patch of the surface, with the true surface normal at each corner for smooth shading.
struct Facet
{
    QVector<QVector3D> points;
    QVector<QVector3D> normals;
};

// A box from the origin to size whose edges and corners are rounded with the given radius.
QVector<Facet> roundedBoxMesh(const QVector3D &size, float radius, int segmentsPerQuarter);
