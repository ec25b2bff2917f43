#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <QtGlobal>

// An FX3 firmware boot image taken apart: what the CPU's boot loader loads where, and where it starts.
struct Fx3Image
{
    struct Section
    {
        quint32 address = 0;
        QByteArray data; // a whole number of 32-bit words
    };

    quint8 control = 0; // the image control byte, as the boot loader reads it
    QVector<Section> sections;
    quint32 entry = 0; // the address word of the terminating record
    quint32 checksum = 0;
};

// True when image is a complete FX3 firmware boot image whose checksum holds; parsed, when given, then holds
// its sections, and reason says why not otherwise.
bool parseFx3Image(const QByteArray &image, Fx3Image *parsed = nullptr, QString *reason = nullptr);
