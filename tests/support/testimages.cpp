/*
 * Builds deterministic binary inputs, so the same arguments give the same bytes in each run. Boot
 * images are a header, data and a trailer of little-endian words; bitstreams are pseudo-random
 * bytes.
 */
#include "testimages.h"

#include <QtEndian>

namespace TestImages {

namespace {

constexpr quint8 BootControl = 0x1C;
constexpr quint8 BootTypeFirmware = 0xB0;
constexpr quint32 LoadAddress = 0x40000000;

void appendLe32(QByteArray &bytes, quint32 value)
{
    char word[4];
    qToLittleEndian(value, word);
    bytes.append(word, sizeof word);
}

} // namespace

QByteArray bootImage(int words)
{
    QByteArray image("CY");
    image.append(char(BootControl)).append(char(BootTypeFirmware));
    appendLe32(image, quint32(words));
    appendLe32(image, LoadAddress);
    quint32 checksum = 0;
    for (int i = 0; i < words; ++i) {
        const quint32 word = quint32(i) * 0x9E3779B9u;
        // Sums the data words only and wraps at 32 bits. For two words, 0 and 0x9E3779B9, the sum
        // is 0x9E3779B9 and the image is 32 bytes long.
        checksum += word;
        appendLe32(image, word);
    }
    appendLe32(image, 0);
    appendLe32(image, LoadAddress);
    appendLe32(image, checksum);
    return image;
}

QByteArray bitstream(int size, uint32_t seed)
{
    QByteArray bytes(size, '\0');
    // The + 1 gives seed 0 a state of 1; xorshift never leaves a state of 0.
    uint32_t state = seed * 2654435761u + 1;
    for (char &b : bytes) {
        // xorshift: every byte value about equally likely, so never mostly printable
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = char(state >> 24);
    }
    return bytes;
}

} // namespace TestImages
