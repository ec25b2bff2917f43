#include "imageloader.h"

#include "crc32.h"
#include "imagefile.h"
#include "imageheader.h"
#include "updatelog.h"

#include <QFile>
#include <QString>

int loadImageFile(const QByteArray &path, uint32_t kind, uint8_t *buffer)
{
    QFile file;
    if (!openImageFile(file, QString::fromUtf8(path)))
        return -1;
    const qint64 size = file.size();
    if (size < 0 || size > qint64(MaxImageSize))
        return -1;

    if (file.read(reinterpret_cast<char *>(buffer), size) <= 0)
        qCDebug(lcUpdate, "Bad File Yo");

    // Length and CRC cover the file size even after a short read.
    ImageHeader.crc = crc32Update(0, buffer, size_t(size));
    ImageHeader.length = uint32_t(size);
    ImageHeader.reserved = 0;
    if (kind == ImageKindCpu) {
        ImageHeader.kind = ImageKindCpu;
        ImageHeader.flashAddress = CpuFlashAddress;
    } else if (kind == ImageKindFpga) {
        ImageHeader.kind = ImageKindFpga;
        ImageHeader.flashAddress = FpgaFlashAddress;
    }
    return 0;
}
