/*
 * Holds one raw input report and decodes its fields on demand. A reader fills the array through
 * data(), and the accessors assemble values from fixed offsets at each call, so they show whatever
 * report landed last. Nothing here locks the buffer or marks it as filled; before the first report
 * every field reads zero.
 */
#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>

constexpr quint8 EchoFUMode = 0x0A;
constexpr quint8 EchoFlashStatus = 0xAA;
constexpr quint32 StatusBusy = 1u << 31;
constexpr quint32 StatusSerialRejected = 1u << 16;

// Device to host, 64 bytes; multi-byte fields least significant byte first.
struct CurrentReport
{
    static constexpr int Size = 64;
    static constexpr int EchoOffset = 1;
    static constexpr int StatusOffset = 4;
    static constexpr int CrcOffset = 8;
    static constexpr int Fx3MajorOffset = 12;
    static constexpr int Fx3MinorOffset = 14;
    static constexpr int FpgaMajorOffset = 16;
    static constexpr int FpgaMinorOffset = 18;
    // The serial number takes bytes 21 to 30.
    static constexpr int SerialOffset = 21;
    static constexpr int SerialSize = 10;

    std::array<quint8, Size> bytes {};

    quint8 echo() const { return bytes[EchoOffset]; }
    quint32 status() const { return le32(StatusOffset); }
    quint32 crc() const { return le32(CrcOffset); }
    quint16 fx3Major() const { return le16(Fx3MajorOffset); }
    quint16 fx3Minor() const { return le16(Fx3MinorOffset); }
    quint16 fpgaMajor() const { return le16(FpgaMajorOffset); }
    quint16 fpgaMinor() const { return le16(FpgaMinorOffset); }
    // All ten bytes, zero bytes included.
    QByteArray serialNumber() const;

    quint8 *data() { return bytes.data(); }

private:
    // For example, bytes 0x34, 0x12 give 0x1234.
    quint16 le16(int offset) const { return quint16(bytes[offset] | (bytes[offset + 1] << 8)); }
    quint32 le32(int offset) const
    {
        // Each byte is widened before its shift, so a top byte of 0x80 or more never reaches an
        // int's sign bit.
        return quint32(bytes[offset]) | (quint32(bytes[offset + 1]) << 8) | (quint32(bytes[offset + 2]) << 16)
            | (quint32(bytes[offset + 3]) << 24);
    }
};

// Receives every input report of the program.
extern CurrentReport currentReport;
