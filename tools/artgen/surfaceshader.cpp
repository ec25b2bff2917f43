/*
 * Computes the colour of one surface point as the base colour scaled by ambient and diffuse light,
 * plus a colourless gloss from an imitated reflection and a highlight. The y axis points up, and
 * normals must point out of the surface.
 */
#include "surfaceshader.h"

#include <algorithm>
#include <cmath>

namespace {

// Points from the surface towards the light, at unit length so that dot products with it are
// cosines.
const QVector3D kLight = QVector3D(-0.45f, 0.85f, -0.55f).normalized();
constexpr float kSkyLevel = 1.0f;
constexpr float kFloorLevel = 0.08f;

// Eases from 0 to 1 between the edges, which must differ: -0.2, 0.6 and x = 0.2 give 0.5.
float smoothStep(float edge0, float edge1, float x)
{
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

int channel(float value)
{
    return std::clamp(int(std::lround(value * 255)), 0, 255);
}

} // namespace

QColor shade(const Material &material, const QVector3D &point, const QVector3D &normal, const QVector3D &eye)
{
    const QVector3D n = normal.normalized();
    const QVector3D view = (eye - point).normalized();
    const QVector3D reflected = n * (2 * QVector3D::dotProduct(n, view)) - view;

    const float diffuse = std::max(0.0f, QVector3D::dotProduct(n, kLight));
    const QVector3D half = (kLight + view).normalized();
    const float highlight = std::pow(std::max(0.0f, QVector3D::dotProduct(n, half)), material.shininess);
    // What a mirror would show: the bright overhead soft box fading into the dark floor.
    const float environment
        = kFloorLevel + (kSkyLevel - kFloorLevel) * smoothStep(-0.2f, 0.6f, reflected.y());

    const float light = material.ambient + material.diffuse * diffuse;
    const float gloss = material.reflection * environment + material.specular * highlight;
    // Equal gloss on all channels pulls bright spots towards white, and channel() caps sums above
    // 1 at 255.
    return QColor(channel(material.base.redF() * light + gloss),
        channel(material.base.greenF() * light + gloss), channel(material.base.blueF() * light + gloss),
        material.base.alpha());
}
