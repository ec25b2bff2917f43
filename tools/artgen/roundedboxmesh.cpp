/*
 * Builds the box surface from 6 flat rectangles, 12 quarter cylinders and 8 sphere octants, all
 * made of four-point facets. They share an inner box that lies one radius inside the outer one,
 * and each curved point is a point of that inner box plus its normal times the radius.
 * Neighbouring patches therefore meet with matching positions and normals, so shading runs across
 * the joints without a seam. With n segments there are 6 + 12n + 8n² facets, or 182 for n = 4.
 */
#include "roundedboxmesh.h"

#include <QPoint>
#include <QPointF>
#include <QtMath>

namespace {

QVector3D axis(int index)
{
    QVector3D v;
    v[index] = 1;
    return v;
}

float angleAt(int step, int segments)
{
    return float(M_PI_2) * step / segments;
}

} // namespace

// The radius must not exceed half the shortest side. A side of 10 with radius 2 has an inner range
// of 2 to 8, but radius 6 would turn it round to 6 and 4. With no segments only the flat faces are
// made.
QVector<Facet> roundedBoxMesh(const QVector3D &size, float radius, int segmentsPerQuarter)
{
    const QVector3D inner0(radius, radius, radius);
    const QVector3D inner1 = size - inner0;
    QVector<Facet> mesh;

    auto innerAt = [&](int index, int sign) { return sign > 0 ? inner1[index] : inner0[index]; };

    // Flat faces.
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        for (int sign : {-1, 1}) {
            const QVector3D normal = axis(a) * float(sign);
            Facet facet;
            // The corners run round the rectangle in the same order for both signs, so the outward
            // side must be read from the normals and not from the winding.
            for (const auto &uv : {QPointF(0, 0), QPointF(1, 0), QPointF(1, 1), QPointF(0, 1)}) {
                QVector3D p;
                p[a] = sign > 0 ? size[a] : 0;
                p[b] = uv.x() ? inner1[b] : inner0[b];
                p[c] = uv.y() ? inner1[c] : inner0[c];
                facet.points.append(p);
                facet.normals.append(normal);
            }
            mesh.append(facet);
        }
    }

    // Edges: quarter cylinders along axis a.
    for (int a = 0; a < 3; ++a) {
        const int b = (a + 1) % 3, c = (a + 2) % 3;
        for (int sb : {-1, 1}) {
            for (int sc : {-1, 1}) {
                for (int i = 0; i < segmentsPerQuarter; ++i) {
                    Facet facet;
                    const float angles[]
                        = {angleAt(i, segmentsPerQuarter), angleAt(i + 1, segmentsPerQuarter)};
                    // Each pair picks an angle and an end of the edge; this order walks round the
                    // patch rather than crossing it.
                    const int order[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
                    for (const auto &o : order) {
                        const float angle = angles[o[0]];
                        // Angle 0 gives the normal of the flat face on axis b and a quarter turn
                        // that of the face on axis c.
                        const QVector3D normal
                            = axis(b) * float(sb) * std::cos(angle) + axis(c) * float(sc) * std::sin(angle);
                        QVector3D centre;
                        centre[a] = o[1] ? inner1[a] : inner0[a];
                        centre[b] = innerAt(b, sb);
                        centre[c] = innerAt(c, sc);
                        facet.points.append(centre + normal * radius);
                        facet.normals.append(normal);
                    }
                    mesh.append(facet);
                }
            }
        }
    }

    // Corners: sphere octants.
    for (int sx : {-1, 1}) {
        for (int sy : {-1, 1}) {
            for (int sz : {-1, 1}) {
                const QVector3D centre(innerAt(0, sx), innerAt(1, sy), innerAt(2, sz));
                // theta turns from the x axis to the z axis and phi climbs towards the y axis. At
                // the top of phi all theta values meet in one point, so the last patches there are
                // practically triangles.
                auto normalAt = [&](int i, int j) {
                    const float theta = angleAt(i, segmentsPerQuarter);
                    const float phi = angleAt(j, segmentsPerQuarter);
                    return QVector3D(sx * std::cos(phi) * std::cos(theta), sy * std::sin(phi),
                        sz * std::cos(phi) * std::sin(theta));
                };
                for (int i = 0; i < segmentsPerQuarter; ++i) {
                    for (int j = 0; j < segmentsPerQuarter; ++j) {
                        Facet facet;
                        for (const auto &ij :
                            {QPoint(i, j), QPoint(i, j + 1), QPoint(i + 1, j + 1), QPoint(i + 1, j)}) {
                            const QVector3D normal = normalAt(ij.x(), ij.y());
                            facet.points.append(centre + normal * radius);
                            facet.normals.append(normal);
                        }
                        mesh.append(facet);
                    }
                }
            }
        }
    }
    return mesh;
}
