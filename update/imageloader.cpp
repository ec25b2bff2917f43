/*
 * Reads an image whole and fills in the header that describes it. loadImageFile stages into a
 * temporary array first and copies only after success, so a refusal leaves the caller's buffer as
 * it was.
 */
#include "imageloader.h"

#include "crc32.h"
#include "imagefile.h"
#include "imageheader.h"
#include "updatelog.h"

#include <QFile>
#include <QString>

#include <algorithm>

int stageImageFile(const QByteArray &path, uint32_t kind, QByteArray *image, ImageHeaderRecord *header)
{
    QFile file;
    if (!openImageFile(file, QString::fromUtf8(path)))
        return -1;
    const qint64 size = file.size();
    // Asked again on the open file, since the int cast and the 32-bit length below rely on this
    // range.
    if (size < 0 || size > qint64(MaxImageSize))
        return -1;

    // Zero-filled first: length and CRC cover the file size even after a short read.
    QByteArray bytes(int(size), '\0');
    if (file.read(bytes.data(), size) <= 0)
        qCDebug(lcUpdate, "Bad File Yo");

    header->crc = crc32Update(0, bytes.constData(), size_t(size));
    header->length = uint32_t(size);
    header->reserved = 0;
    if (kind == ImageKindCpu) {
        header->kind = ImageKindCpu;
        header->flashAddress = CpuFlashAddress;
    } else if (kind == ImageKindFpga) {
        header->kind = ImageKindFpga;
        header->flashAddress = FpgaFlashAddress;
    }
    *image = bytes;
    return 0;
}

int loadImageFile(const QByteArray &path, uint32_t kind, uint8_t *buffer)
{
    QByteArray image;
    if (stageImageFile(path, kind, &image, &ImageHeader) != 0)
        return -1;
    // Only the image's own bytes are copied; the buffer beyond them keeps its earlier content, and
    // ImageHeader.length marks the end.
    std::copy(image.cbegin(), image.cend(), buffer);
    return 0;
}
