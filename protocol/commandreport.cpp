/*
 * Packs a command into its 64-byte wire form and reads the header fields back, byte by byte, so
 * the host's byte order does not matter.
 */
#include "commandreport.h"

#include <algorithm>
#include <cstring>

CommandReport::CommandReport(
    quint8 code, quint16 length, quint32 address, const void *payload, int payloadSize)
{
    bytes[0] = code;
    bytes[1] = quint8(length >> 8);
    bytes[2] = quint8(length);
    bytes[3] = quint8(address >> 24);
    bytes[4] = quint8(address >> 16);
    bytes[5] = quint8(address >> 8);
    bytes[6] = quint8(address);
    // The array has no initializer, so this byte and the unused payload tail must be cleared here
    // or stale memory would be sent.
    bytes[7] = 0;
    // A full payload, every page's chunk but its last, is copied as one block of known size.
    const int copied = payload ? std::clamp(payloadSize, 0, PayloadSize) : 0;
    if (copied == PayloadSize) {
        std::memcpy(bytes.data() + PayloadOffset, payload, size_t(PayloadSize));
        return;
    }
    std::memset(bytes.data() + PayloadOffset, 0, size_t(PayloadSize));
    if (copied > 0)
        std::memcpy(bytes.data() + PayloadOffset, payload, size_t(copied));
}

quint16 CommandReport::length() const
{
    return quint16((bytes[1] << 8) | bytes[2]);
}

quint32 CommandReport::address() const
{
    // Each byte is widened before the shift; a plain int would overflow at 24 bits for values from
    // 0x80 up.
    return (quint32(bytes[3]) << 24) | (quint32(bytes[4]) << 16) | (quint32(bytes[5]) << 8)
        | quint32(bytes[6]);
}
