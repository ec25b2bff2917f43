#pragma once

#include <QByteArray>
#include <QString>

// True when image is a complete FX3 firmware boot image whose checksum holds; reason says why not.
bool isValidFx3BootImage(const QByteArray &image, QString *reason = nullptr);
