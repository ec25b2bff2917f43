#pragma once

#include <QImage>
#include <QSize>

enum class DeviceArt { Hdmi, Sdi, Unknown, None };

// Product art of the converter on a transparent background, for the window's dark grey pages.
QImage paintDeviceArt(DeviceArt art, const QSize &size);
