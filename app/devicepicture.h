#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdint>

class QLabel;

// The pictures of the window's two pages: what is plugged in, as far as the window knows.
enum class DevicePicture { NoDevice, UnknownModel, Hdmi, Sdi };

DevicePicture devicePictureFor(uint32_t moduleType);

// Shows the picture on label, drawn at scale times its own size, and names it for assistive technology: the
// picture is the one place where the window shows the model.
void showDevicePicture(QLabel *label, DevicePicture picture, qreal scale);

// What a screen reader says for the picture.
QString devicePictureName(DevicePicture picture);
