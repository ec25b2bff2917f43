#pragma once

#include <QByteArray>

#include <cstdint>

// Reads the image at path (a file or a ":/" resource, UTF-8) into buffer, which holds MaxImageSize bytes, and
// describes it in ImageHeader. 0 on success; -1 when it is no regular file or resource, cannot be opened or
// sized, or is too large, and then neither the buffer nor the record changes.
int loadImageFile(const QByteArray &path, uint32_t kind, uint8_t *buffer);

struct ImageHeaderRecord;

// The same into image, sized to the file, and header: staging holds the image's own bytes, never a buffer
// the size of the flash. 0 on success; -1 as above, and then neither image nor header changes.
int stageImageFile(const QByteArray &path, uint32_t kind, QByteArray *image, ImageHeaderRecord *header);
