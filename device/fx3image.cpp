/*
 * Checks an FX3 boot image from front to back and splits it into sections. After the 4-byte header
 * come records of length, address and data; a record of length 0 ends them and carries the entry
 * address, and a checksum word must then close the image exactly. Results are gathered in a local
 * copy, so the caller's Fx3Image is untouched on failure.
 */
#include "fx3image.h"

#include <QtEndian>

namespace {

constexpr char Signature0 = 'C';
constexpr char Signature1 = 'Y';
constexpr int ControlOffset = 2;
constexpr int ImageTypeOffset = 3;
constexpr quint8 ImageTypeFirmware = 0xB0;
constexpr qint64 HeaderSize = 4;
constexpr qint64 WordSize = 4;
constexpr qint64 SectionHeaderSize = 2 * WordSize;

// Returns false so that a check can set the reason and leave in one statement.
bool fail(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
    return false;
}

// Does no bounds check: the caller must have made sure that four bytes exist at offset.
quint32 wordAt(const QByteArray &image, qint64 offset)
{
    return qFromLittleEndian<quint32>(image.constData() + offset);
}

} // namespace

bool parseFx3Image(const QByteArray &image, Fx3Image *parsed, QString *reason)
{
    if (image.size() < HeaderSize)
        return fail(reason, QStringLiteral("image shorter than its header"));
    if (image.at(0) != Signature0 || image.at(1) != Signature1)
        return fail(reason, QStringLiteral("no \"CY\" signature"));
    const auto imageType = static_cast<quint8>(image.at(ImageTypeOffset));
    if (imageType != ImageTypeFirmware)
        return fail(reason,
            QStringLiteral("image type 0x%1 is not a firmware image")
                .arg(imageType, 2, 16, QLatin1Char('0')));

    // 64-bit offsets: a section length near 2^32 words must not wrap around.
    const qint64 size = image.size();
    qint64 offset = HeaderSize;
    quint32 checksum = 0;
    Fx3Image result;
    result.control = static_cast<quint8>(image.at(ControlOffset));
    for (;;) {
        // Also catches an image without a terminating record, which would otherwise be read past
        // its end.
        if (offset + SectionHeaderSize > size)
            return fail(
                reason, QStringLiteral("section %1 header runs past the end").arg(result.sections.size()));
        const quint32 lengthInWords = wordAt(image, offset);
        const quint32 address = wordAt(image, offset + WordSize);
        offset += SectionHeaderSize;
        if (lengthInWords == 0) {
            result.entry = address;
            break;
        }
        // A length of 0xFFFFFFFF words gives 17179869180 bytes, which fits here and is then
        // refused as past the end.
        const qint64 dataEnd = offset + qint64(lengthInWords) * WordSize;
        if (dataEnd > size)
            return fail(reason, QStringLiteral("section %1 runs past the end").arg(result.sections.size()));
        // Without parsed the data is not copied, but the section is still appended, because the
        // messages and the empty check use the count.
        if (parsed)
            result.sections.append({address, image.mid(int(offset), int(dataEnd - offset))});
        else
            result.sections.append({address, QByteArray()});
        // Sums data words only, modulo 2^32, and leaves offset at the next record.
        for (; offset < dataEnd; offset += WordSize)
            checksum += wordAt(image, offset);
    }

    if (offset + WordSize > size)
        return fail(reason, QStringLiteral("checksum missing after the terminating record"));
    const quint32 stored = wordAt(image, offset);
    offset += WordSize;
    // Trailing bytes are refused, so the smallest accepted image has 28 bytes: header 4, record 8,
    // one data word 4, terminator 8, checksum 4.
    if (offset != size)
        return fail(reason, QStringLiteral("%1 bytes after the checksum").arg(size - offset));
    if (stored != checksum)
        return fail(reason,
            QStringLiteral("checksum 0x%1 does not match the data (0x%2)")
                .arg(stored, 8, 16, QLatin1Char('0'))
                .arg(checksum, 8, 16, QLatin1Char('0')));
    if (result.sections.isEmpty())
        return fail(reason, QStringLiteral("no section before the terminating record"));
    result.checksum = checksum;
    if (parsed)
        *parsed = result;
    return true;
}
