/*
 * Collects sections and serialises them into one little-endian boot image. build() writes the
 * sections in the order they were added, then the terminating record and the checksum. imageSize()
 * repeats that layout as arithmetic, so the two must change together.
 */
#include "fx3imagebuilder.h"

#include <QtEndian>

namespace {

constexpr char kSignature[] = "CY";
// Executable image; I2C 64 KB / 400 kHz, SPI 20 MHz when booted from a serial memory.
constexpr quint8 kImageControl = 0x1C;
constexpr quint8 kImageTypeFirmware = 0xB0;
constexpr qsizetype kHeaderSize = 4;
constexpr qsizetype kWordSize = 4;
constexpr qsizetype kSectionHeaderSize = 2 * kWordSize;
constexpr qsizetype kTerminationSize = 2 * kWordSize;
constexpr qsizetype kChecksumSize = kWordSize;

void appendWord(QByteArray &out, quint32 value)
{
    char bytes[kWordSize];
    qToLittleEndian(value, bytes);
    out.append(bytes, kWordSize);
}

} // namespace

void Fx3ImageBuilder::addSection(quint32 loadAddress, const QVector<quint32> &words)
{
    mSections.append({loadAddress, words});
}

QByteArray Fx3ImageBuilder::build() const
{
    QVector<qsizetype> counts;
    for (const Section &section : mSections)
        counts.append(section.words.size());

    QByteArray out;
    out.reserve(imageSize(counts));
    out.append(kSignature, 2);
    out.append(static_cast<char>(kImageControl));
    out.append(static_cast<char>(kImageTypeFirmware));

    // Covers the section words only, not counts, addresses or the entry point, and wraps at 32
    // bits: 0xFFFFFFFF plus 2 gives 1.
    quint32 checksum = 0;
    for (const Section &section : mSections) {
        // A count of zero introduces the terminating record, so each section needs at least one
        // word.
        appendWord(out, static_cast<quint32>(section.words.size()));
        appendWord(out, section.loadAddress);
        for (quint32 word : section.words) {
            appendWord(out, word);
            checksum += word;
        }
    }
    appendWord(out, 0);
    appendWord(out, mEntryPoint);
    appendWord(out, checksum);
    return out;
}

qsizetype Fx3ImageBuilder::imageSize(const QVector<qsizetype> &wordCounts)
{
    // Sixteen bytes are fixed; one section of 10 words makes 16 + 8 + 40 = 64.
    qsizetype size = kHeaderSize + kTerminationSize + kChecksumSize;
    for (qsizetype count : wordCounts)
        size += kSectionHeaderSize + count * kWordSize;
    return size;
}
