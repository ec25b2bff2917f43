#include "fx3bootimage.h"

#include <QtEndian>

namespace {

constexpr char kSignature0 = 'C';
constexpr char kSignature1 = 'Y';
constexpr int kImageTypeOffset = 3;
constexpr quint8 kImageTypeFirmware = 0xB0;
constexpr qsizetype kHeaderSize = 4;
constexpr qsizetype kWordSize = 4;
constexpr qsizetype kSectionHeaderSize = 2 * kWordSize;

bool fail(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
    return false;
}

quint32 wordAt(const QByteArray &image, qsizetype offset)
{
    return qFromLittleEndian<quint32>(image.constData() + offset);
}

} // namespace

bool isValidFx3BootImage(const QByteArray &image, QString *reason)
{
    if (image.size() < kHeaderSize)
        return fail(reason, QStringLiteral("image shorter than its header"));
    if (image.at(0) != kSignature0 || image.at(1) != kSignature1)
        return fail(reason, QStringLiteral("no \"CY\" signature"));
    const auto imageType = static_cast<quint8>(image.at(kImageTypeOffset));
    if (imageType != kImageTypeFirmware)
        return fail(reason,
            QStringLiteral("image type 0x%1 is not a firmware image")
                .arg(imageType, 2, 16, QLatin1Char('0')));

    // 64-bit offsets: a section length near 2^32 words must not wrap around.
    const qint64 size = image.size();
    qint64 offset = kHeaderSize;
    quint32 checksum = 0;
    int section = 0;
    for (;;) {
        if (offset + kSectionHeaderSize > size)
            return fail(reason, QStringLiteral("section %1 header runs past the end").arg(section));
        const quint32 lengthInWords = wordAt(image, offset);
        offset += kSectionHeaderSize;
        if (lengthInWords == 0)
            break;
        const qint64 dataEnd = offset + qint64(lengthInWords) * kWordSize;
        if (dataEnd > size)
            return fail(reason, QStringLiteral("section %1 runs past the end").arg(section));
        for (; offset < dataEnd; offset += kWordSize)
            checksum += wordAt(image, offset);
        ++section;
    }

    if (offset + kWordSize > size)
        return fail(reason, QStringLiteral("checksum missing after the terminating record"));
    const quint32 stored = wordAt(image, offset);
    offset += kWordSize;
    if (offset != size)
        return fail(reason, QStringLiteral("%1 bytes after the checksum").arg(size - offset));
    if (stored != checksum)
        return fail(reason,
            QStringLiteral("checksum 0x%1 does not match the data (0x%2)")
                .arg(stored, 8, 16, QLatin1Char('0'))
                .arg(checksum, 8, 16, QLatin1Char('0')));
    if (section == 0)
        return fail(reason, QStringLiteral("no section before the terminating record"));
    return true;
}
