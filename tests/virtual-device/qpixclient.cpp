/*
 * Builds 64-byte reports by hand, sends them through hidapi and reads the answers back. Writes all
 * go through send(), and request() pairs one with a read(), which is how the status polling works.
 * Programming is layered: an image is cut into pages and a page into chunks, with waitReady()
 * between loading a page and programming it. The methods share one handle, so a device must be
 * open before anything is sent or read.
 */
#include "qpixclient.h"

#include "qpixguards.h"

#include <algorithm>
#include <cstring>

namespace QpixTest {

bool Client::open(unsigned short productId)
{
    if (mHandle)
        hid_close(mHandle);
    mHandle = hid_open(0x1F6A, productId, nullptr);
    return mHandle != nullptr;
}

int Client::send(quint8 code, quint16 length, quint32 address, const Bytes &payload, int dataLength)
{
    // Byte 0 is hidapi's report number, left at 0 for unnumbered reports; the report itself starts
    // one byte in.
    std::array<quint8, ReportSize + 1> buffer {};
    quint8 *report = buffer.data() + 1;
    report[0] = code;
    report[1] = quint8(length >> 8);
    report[2] = quint8(length);
    for (int i = 0; i < 4; ++i)
        report[3 + i] = quint8(address >> (24 - 8 * i));
    // Payload past 56 bytes is dropped, while the length field keeps the caller's value.
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), ReportSize - 8), report + 8);
    return hid_write(mHandle, buffer.data(), size_t(dataLength) + 1);
}

Answer Client::read(int timeoutMs)
{
    Answer answer;
    std::array<quint8, ReportSize + 1> buffer {};
    answer.result = hid_read_timeout(mHandle, buffer.data(), buffer.size(), timeoutMs);
    // On a timeout or an error the bytes stay zero, so callers check result before echo() or
    // status().
    if (answer.result > 0)
        std::copy_n(buffer.begin(), std::min(answer.result, ReportSize), answer.bytes.begin());
    return answer;
}

Answer Client::request(quint8 code)
{
    if (send(code, 0, 0) != WriteResult)
        return Answer {-1, {}};
    return read();
}

int Client::sendGuarded(quint8 code, quint32 number, const QByteArray &guard)
{
    Bytes payload(guard.begin(), guard.end());
    // The terminating zero is sent and counted: a guard of n characters gives length n + 1.
    payload.push_back(0);
    return send(code, quint16(payload.size()), number, payload);
}

bool Client::enterFUMode()
{
    if (sendGuarded(CmdEnableFUMode, QPIX_FU_GUARD_NUMBER, QPIX_FU_GUARD_STRING) != WriteResult)
        return false;
    const Answer answer = request(CmdReadCurrentReport);
    sendGuarded(CmdConfirmFUMode, QPIX_FU_GUARD_NUMBER, QPIX_FU_GUARD_STRING);
    return answer.result == ReportSize && answer.echo() == 0x0A && answer.status() == 0;
}

int Client::erase(quint32 number)
{
    return sendGuarded(CmdEraseFlashSector, number, QPIX_ERASE_GUARD_STRING);
}

int Client::waitReady()
{
    for (int poll = 0; poll < ReadyPollBudget; ++poll) {
        const Answer answer = request(CmdReadFlashStatus);
        if (answer.result != ReportSize)
            return -1;
        if (!(answer.status() & StatusBusy))
            return poll;
    }
    return -1;
}

bool Client::writePage(const Bytes &data)
{
    // A full page of 256 bytes goes out as four chunks of 56 and one of 32, at offsets 0, 56, 112,
    // 168 and 224.
    for (size_t offset = 0; offset < data.size(); offset += ChunkSize) {
        const size_t count = std::min<size_t>(ChunkSize, data.size() - offset);
        const Bytes chunk(data.begin() + long(offset), data.begin() + long(offset + count));
        if (send(CmdWritePageData, quint16(count), quint32(offset), chunk) != WriteResult)
            return false;
    }
    return true;
}

bool Client::programPage(quint32 page, const Bytes &data)
{
    return writePage(data) && waitReady() >= 0
        && send(CmdPgmFlashPage, quint16(data.size()), page) == WriteResult;
}

bool Client::programImage(quint32 address, const Bytes &image)
{
    for (size_t offset = 0; offset < image.size(); offset += PageSize) {
        const size_t count = std::min<size_t>(PageSize, image.size() - offset);
        const Bytes page(image.begin() + long(offset), image.begin() + long(offset + count));
        // Pages are counted from the start of the flash: address 0x1000 with offset 0x100 is page
        // 17.
        if (!programPage(quint32((address + offset) / PageSize), page))
            return false;
    }
    return waitReady() >= 0;
}

void Client::sendHeader(const ImageHeaderWords &header)
{
    const Bytes bytes = header.bytes();
    send(CmdWriteImageHeader, quint16(bytes.size()), 0, bytes);
}

Bytes pattern(size_t length, quint8 seed)
{
    Bytes bytes(length);
    // The same length and seed give the same bytes on each run, so failures can be repeated.
    quint32 x = seed * 2654435761u + 1;
    for (quint8 &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = quint8(x >> 16);
    }
    return bytes;
}

} // namespace QpixTest
