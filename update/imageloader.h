#pragma once

#include <QByteArray>

#include <cstdint>

// Reads the image at path (a file or a ":/" resource, UTF-8) into buffer, which holds MaxImageSize bytes, and
// describes it in ImageHeader. 0 on success; -1 when it is no regular file or resource, cannot be opened or
// sized, or is too large, and then neither the buffer nor the record changes.
int loadImageFile(const QByteArray &path, uint32_t kind, uint8_t *buffer);
