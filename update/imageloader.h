#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

// Reads the image at path (a file or a ":/" resource, UTF-8) into buffer, which holds MaxImageSize bytes, and
// describes it in ImageHeader. 0 on success; -1 when it is no regular file or resource, cannot be opened or
// sized, is too large, or could not be read whole and unchanged, and then neither the buffer nor the record
// changes.
int loadImageFile(const QByteArray &path, uint32_t kind, uint8_t *buffer);

struct ImageHeaderRecord;

// The same into image, sized to the file, and header: staging holds the image's own bytes, never a buffer
// the size of the flash. A file is taken only when exactly the size it had when opened was read and it did
// not change meanwhile. 0 on success; -1 as above, with a short reason for the user in problem, and then
// neither image nor header changes.
int stageImageFile(const QByteArray &path, uint32_t kind, QByteArray *image, ImageHeaderRecord *header,
    QString *problem = nullptr);

// Where a test may change a file that is being staged: once it has been opened and sized, and once the first
// block of it has been read.
enum class StagingPoint { Opened, PartlyRead };
void setStagingHookForTests(std::function<void(StagingPoint)> hook);
