#pragma once

#include <QImage>

// The application icon: the converter on a dark tile with an update badge.
QImage paintAppIcon(int size);
