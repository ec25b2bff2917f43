#pragma once

#include <QFile>
#include <QString>

// Opens an image for reading: a ":/" resource or a regular file of at most MaxImageSize bytes. Anything
// else (a device, a FIFO, a folder, an empty path) is refused without reading a byte or blocking. False,
// with a short reason for the user in problem, when refused.
bool openImageFile(QFile &file, const QString &path, QString *problem = nullptr);
