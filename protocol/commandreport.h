#pragma once

#include <QtGlobal>

#include <array>
#include <cstdint>

// Command codes of the host-to-device report.
enum CommandCode : quint8 {
    CmdEnableFUMode = 0x0A,
    CmdWriteImageHeader = 0x14,
    CmdConfirmFUMode = 0x46,
    CmdEraseFlashSector = 0x50,
    CmdPgmFlashPage = 0x55,
    CmdWritePageData = 0x58,
    CmdVerifyImageCrc = 0x5F,
    CmdReadCurrentReport = 0x77,
    CmdReadFlashStatus = 0xAA,
    CmdSetSerialNumber = 0xF5,
};

// Host to device, 64 bytes: code, big-endian length and address, payload from offset 8.
struct CommandReport
{
    static constexpr int Size = 64;
    static constexpr int PayloadOffset = 8;
    // This leaves 56 bytes, so a 256-byte page needs five reports: four full ones and one with 32
    // bytes.
    static constexpr int PayloadSize = Size - PayloadOffset;

    // Every byte is written by each constructor: a page's chunks are built thousands of times per image.
    std::array<quint8, Size> bytes;

    CommandReport()
        : bytes {}
    { }
    CommandReport(
        quint8 code, quint16 length, quint32 address, const void *payload = nullptr, int payloadSize = 0);

    quint8 code() const { return bytes[0]; }
    quint16 length() const;
    quint32 address() const;
    const quint8 *data() const { return bytes.data(); }
    // Points into this report and is valid only while the report lives.
    const quint8 *payload() const { return bytes.data() + PayloadOffset; }
};
