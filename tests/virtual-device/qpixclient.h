#pragma once

// A host written from the report layouts alone, so the device model is checked against an encoder of its own.

#include <hidapi.h>

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <vector>

namespace QpixTest {

constexpr quint8 CmdEnableFUMode = 0x0A;
constexpr quint8 CmdWriteImageHeader = 0x14;
constexpr quint8 CmdConfirmFUMode = 0x46;
constexpr quint8 CmdEraseFlashSector = 0x50;
constexpr quint8 CmdPgmFlashPage = 0x55;
constexpr quint8 CmdWritePageData = 0x58;
constexpr quint8 CmdVerifyImageCrc = 0x5F;
constexpr quint8 CmdReadCurrentReport = 0x77;
constexpr quint8 CmdReadFlashStatus = 0xAA;
constexpr quint8 CmdSetSerialNumber = 0xF5;

constexpr int ReportSize = 64;
constexpr int WriteResult = ReportSize + 1;
constexpr int ChunkSize = 56;
constexpr int PageSize = 256;
constexpr quint32 KindCpu = 0x5555;
constexpr quint32 KindFpga = 0xAAAA;
constexpr quint32 StatusBusy = 1u << 31;
constexpr quint32 StatusSerialRejected = 1u << 16;
// Generous: answers are queued at the write, so a present answer is read at once.
constexpr int ReadTimeoutMs = 2000;
// Short: used where nothing must arrive; expiry is the expected outcome.
constexpr int SilenceTimeoutMs = 50;
constexpr int ReadyPollBudget = 100;

using Bytes = std::vector<quint8>;

struct Answer
{
    int result = 0;
    std::array<quint8, ReportSize> bytes {};

    quint8 echo() const { return bytes[1]; }
    quint32 status() const { return le32(4); }
    quint32 crc() const { return le32(8); }
    quint16 le16(int offset) const { return quint16(bytes[offset] | (bytes[offset + 1] << 8)); }
    quint32 le32(int offset) const
    {
        return quint32(bytes[offset]) | (quint32(bytes[offset + 1]) << 8) | (quint32(bytes[offset + 2]) << 16)
            | (quint32(bytes[offset + 3]) << 24);
    }
    QByteArray serial() const { return QByteArray(reinterpret_cast<const char *>(bytes.data()) + 21, 10); }
};

struct ImageHeaderWords
{
    quint32 kind = KindCpu;
    quint32 flashAddress = 0;
    quint32 length = 0;
    quint32 reserved = 0;
    quint32 crc = 0;

    Bytes bytes() const
    {
        Bytes out;
        for (quint32 word : {kind, flashAddress, length, reserved, crc})
            for (int i = 0; i < 4; ++i)
                out.push_back(quint8(word >> (8 * i)));
        return out;
    }
};

class Client
{
public:
    explicit Client(hid_device *handle = nullptr)
        : mHandle(handle)
    { }
    ~Client()
    {
        if (mHandle)
            hid_close(mHandle);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool open(unsigned short productId);
    hid_device *handle() const { return mHandle; }

    // Code, big-endian length and address, payload from byte 8; `dataLength` bytes go to the write.
    int send(
        quint8 code, quint16 length, quint32 address, const Bytes &payload = {}, int dataLength = ReportSize);
    Answer read(int timeoutMs = ReadTimeoutMs);
    Answer request(quint8 code);

    int sendGuarded(quint8 code, quint32 number, const QByteArray &guard);
    bool enterFUMode();
    int erase(quint32 number);
    // Polls readFlashStatus until the busy bit clears; the count of busy answers seen, or -1.
    int waitReady();
    bool writePage(const Bytes &data);
    bool programPage(quint32 page, const Bytes &data);
    bool programImage(quint32 address, const Bytes &image);
    void sendHeader(const ImageHeaderWords &header);

private:
    hid_device *mHandle;
};

Bytes pattern(size_t length, quint8 seed);

} // namespace QpixTest
