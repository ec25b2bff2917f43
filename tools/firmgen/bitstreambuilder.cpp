#include "bitstreambuilder.h"
#include "noiseword.h"

#include <QtEndian>

#include <random>

namespace {

constexpr quint32 kDummyWord = 0xFFFFFFFF;
constexpr int kLeadingDummyWords = 8;
constexpr quint32 kBusWidthDetect = 0x000000BB;
constexpr quint32 kBusWidthPattern = 0x11220044;
constexpr int kPreSyncDummyWords = 2;
constexpr quint32 kSyncWord = 0xAA995566;
constexpr quint32 kNoOperation = 0x20000000;
constexpr int kTrailingNoOperations = 16;
constexpr qsizetype kWordSize = 4;
constexpr quint8 kPadByte = 0xFF;

// Bitstreams travel most significant byte first.
void appendWord(QByteArray &out, quint32 value)
{
    char bytes[kWordSize];
    qToBigEndian(value, bytes);
    out.append(bytes, kWordSize);
}

} // namespace

QByteArray buildBitstream(qsizetype size, std::uint32_t seed)
{
    QByteArray out;
    out.reserve(size + kWordSize);
    for (int i = 0; i < kLeadingDummyWords; ++i)
        appendWord(out, kDummyWord);
    appendWord(out, kBusWidthDetect);
    appendWord(out, kBusWidthPattern);
    for (int i = 0; i < kPreSyncDummyWords; ++i)
        appendWord(out, kDummyWord);
    appendWord(out, kSyncWord);
    appendWord(out, kNoOperation);

    // mt19937's raw output is fixed by the standard, so every platform builds the same bytes.
    std::mt19937 random(seed);
    const qsizetype tailSize = kTrailingNoOperations * kWordSize;
    const qsizetype payloadEnd = (size - tailSize) / kWordSize * kWordSize;
    while (out.size() < payloadEnd)
        appendWord(out, noiseWord(random));
    for (int i = 0; i < kTrailingNoOperations; ++i)
        appendWord(out, kNoOperation);
    out.append(size - out.size(), static_cast<char>(kPadByte));
    return out;
}
