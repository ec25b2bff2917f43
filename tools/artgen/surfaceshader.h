#pragma once

#include <QColor>
#include <QVector3D>

// A studio-lit surface: a key light from the upper left, a soft box overhead and a dark floor to reflect.
struct Material
{
    QColor base;
    float ambient = 0.25f;
    float diffuse = 0.55f;
    float reflection = 0.35f;
    float specular = 0.5f;
    float shininess = 40;
};

QColor shade(const Material &material, const QVector3D &point, const QVector3D &normal, const QVector3D &eye);
