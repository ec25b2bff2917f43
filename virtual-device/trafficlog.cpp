/*
 * Logs reports and control transfers to a file, to memory or to both. record() and recordControl()
 * write the file line at once, but in memory they keep just the raw bytes, with notes and control
 * descriptions in side lists keyed by record index. entries() turns those records into text later,
 * and only the ones added since its last call. clear() empties the memory side and leaves the file
 * alone.
 */
#include "trafficlog.h"

#include "bootloader.h"
#include "wire.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace VirtualQpix {

namespace {

const char *commandName(uint8_t code)
{
    switch (code) {
    case Wire::EnableFUMode:
        return "enableFUMode";
    case Wire::WriteImageHeader:
        return "writeImageHeader";
    case Wire::ConfirmFUMode:
        return "confirmFUMode";
    case Wire::EraseFlashSector:
        return "eraseFlashSector";
    case Wire::PgmFlashPage:
        return "pgmFlashPage";
    case Wire::WritePageData:
        return "writePageData";
    case Wire::VerifyImageCrc:
        return "verifyImageCrc";
    case Wire::ReadCurrentReport:
        return "readCurrentReport";
    case Wire::ReadFlashStatus:
        return "readFlashStatus";
    case Wire::SetSerialNumber:
        return "setSerialNumber";
    default:
        return "unknown";
    }
}

// Payload text as sent, without the guard's terminator; unprintable bytes show as dots.
std::string payloadText(const Report &report, size_t count)
{
    std::string text;
    const uint8_t *payload = Wire::payload(report);
    // count comes from the report's own length field and may exceed the payload, so the payload
    // size limits the loop as well.
    for (size_t i = 0; i < count && i < Wire::PayloadSize && payload[i] != 0; ++i)
        text += std::isprint(payload[i]) ? char(payload[i]) : '.';
    return text;
}

std::string describeCommand(const Report &report)
{
    const uint8_t code = Wire::code(report);
    const uint16_t length = Wire::length(report);
    // snprintf() returns the length the full text would have, and that value is used below as the
    // string length, so the buffer must hold the longest line. The first format needs at most 58
    // characters; a longer command name or added field has to be checked against this size.
    char text[160];
    int n = std::snprintf(text, sizeof text, "OUT 0x%02x %s length=%u address=0x%08x", code,
        commandName(code), unsigned(length), Wire::address(report));
    std::string line(text, size_t(n));
    switch (code) {
    case Wire::EnableFUMode:
    case Wire::ConfirmFUMode:
    case Wire::EraseFlashSector:
        line += " guard=\"" + payloadText(report, length) + "\"";
        break;
    case Wire::SetSerialNumber:
        line += " serial=\"" + payloadText(report, length) + "\"";
        break;
    case Wire::WriteImageHeader: {
        const uint8_t *p = Wire::payload(report);
        // The header's fields are little-endian words at payload offsets 0, 4, 8 and 16; the word
        // at offset 12 is left out of the line. The 04 in the kind's format is a minimum width, so
        // larger values still print in full.
        n = std::snprintf(text, sizeof text, " kind=0x%04x flashAddress=0x%08x imageLength=%u crc=0x%08x",
            Wire::le32(p), Wire::le32(p + 4), Wire::le32(p + 8), Wire::le32(p + 16));
        line.append(text, size_t(n));
        break;
    }
    default:
        break;
    }
    return line;
}

std::string describeAnswer(const Report &report)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "IN echo=0x%02x status=0x%08x", report[Wire::EchoOffset],
        Wire::le32(report.data() + Wire::StatusOffset));
    return std::string(text, size_t(n));
}

} // namespace

std::string describeReport(TrafficEntry::Direction direction, const Report &report)
{
    // Whatever is not Out is read as an answer, so a control transfer needs its own description.
    return direction == TrafficEntry::Out ? describeCommand(report) : describeAnswer(report);
}

std::string describeControl(
    uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    char text[128];
    // A boot loader request carries its 32-bit address in two halves, the upper one in index:
    // index 0x2000 and value 0x0400 print as 0x20000400. The cast before the shift keeps the
    // arithmetic unsigned. A length of 0 shows as a start, anything else as a load.
    if (requestType == BootLoaderRequestType && request == BootLoaderRequest)
        std::snprintf(text, sizeof text, "CTRL 0x%02x %s address=0x%08x length=%u", request,
            length == 0 ? "start" : "load", uint32_t(index) << 16 | value, unsigned(length));
    else
        std::snprintf(text, sizeof text,
            "CTRL type=0x%02x request=0x%02x value=0x%04x index=0x%04x length=%u", requestType, request,
            value, index, unsigned(length));
    return text;
}

void TrafficLog::configure(bool keepInMemory, const std::string &filePath)
{
    mKeep = keepInMemory;
    // Append mode keeps what earlier runs wrote. If the file cannot be opened, mFile stays null
    // and only the file side is off; keeping entries in memory still works.
    mFile.reset(filePath.empty() ? nullptr : std::fopen(filePath.c_str(), "a"));
    if (!filePath.empty() && !mFile)
        std::fprintf(stderr, "virtual Q-PIX: cannot append to log file %s\n", filePath.c_str());
}

namespace {

std::string hexText(const Report &report)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * report.size());
    for (uint8_t b : report) {
        // High half first, so 0x3F becomes "3f".
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    return hex;
}

std::string withMarks(std::string text, size_t device, const std::string &note)
{
    // Device 0 goes unmarked, which keeps the lines of a log with a single device short.
    if (device != 0)
        text += " [device " + std::to_string(device) + "]";
    if (!note.empty())
        text += " [" + note + "]";
    return text;
}

std::string describe(
    TrafficEntry::Direction direction, size_t device, const Report &report, const std::string &note)
{
    return withMarks(describeReport(direction, report), device, note);
}

} // namespace

void TrafficLog::record(
    TrafficEntry::Direction direction, size_t device, const Report &report, const std::string &note)
{
    // With neither target switched on, the call ends before it reads the clock or formats any
    // text.
    if (!mKeep && !mFile)
        return;
    const auto time = std::chrono::steady_clock::now();
    if (mFile) {
        std::fprintf(mFile.get(), "%s | %s\n", describe(direction, device, report, note).c_str(),
            hexText(report).c_str());
        // Flushed line by line, so the file is current while the program runs and keeps its last
        // lines if the process is killed.
        std::fflush(mFile.get());
    }
    if (!mKeep)
        return;
    // Must come before the push_back: the size is the index the new record is about to get, for
    // example 5 when five are stored. Indexes only grow, so mNotes stays sorted, which the binary
    // search in entries() needs.
    if (!note.empty())
        mNotes.emplace_back(mRecords.size(), note);
    mRecords.push_back({time, report, uint32_t(device), direction});
}

void TrafficLog::recordControl(size_t device, const std::string &description, const uint8_t *data,
    size_t length, const std::string &note)
{
    if (!mKeep && !mFile)
        return;
    const auto time = std::chrono::steady_clock::now();
    Report bytes {};
    // Control data is fitted into a report: longer data is cut, shorter data is followed by zeros,
    // and without data all bytes are zero. The true length shows only in the description, if the
    // caller put it there.
    if (data)
        std::copy_n(data, std::min(length, bytes.size()), bytes.begin());
    if (mFile) {
        std::fprintf(
            mFile.get(), "%s | %s\n", withMarks(description, device, note).c_str(), hexText(bytes).c_str());
        std::fflush(mFile.get());
    }
    if (!mKeep)
        return;
    if (!note.empty())
        mNotes.emplace_back(mRecords.size(), note);
    // Keyed like the notes, by the index of the record pushed next, so this order matters too.
    mControls.emplace_back(mRecords.size(), description);
    mRecords.push_back({time, bytes, uint32_t(device), TrafficEntry::Control});
}

const std::vector<TrafficEntry> &TrafficLog::entries() const
{
    const auto byIndex
        = [](const std::pair<size_t, std::string> &n, size_t index) { return n.first < index; };
    // The number of entries already built is also the index of the first record without text. With
    // three built and notes at records 1 and 4, the search lands on the note for 4.
    auto note = std::lower_bound(mNotes.begin(), mNotes.end(), mEntries.size(), byIndex);
    auto control = std::lower_bound(mControls.begin(), mControls.end(), mEntries.size(), byIndex);
    for (size_t i = mEntries.size(); i < mRecords.size(); ++i) {
        const Record &r = mRecords[i];
        const bool noted = note != mNotes.end() && note->first == i;
        // The conditional yields a temporary string, not a reference into mNotes; binding it to a
        // const reference keeps it alive until the end of this pass.
        const std::string &marks = noted ? note->second : std::string();
        std::string text;
        // The control iterator moves on only when its description is used, so it always points at
        // the next one due.
        if (r.direction == TrafficEntry::Control && control != mControls.end() && control->first == i)
            text = withMarks((control++)->second, r.device, marks);
        else
            text = describe(r.direction, r.device, r.bytes, marks);
        mEntries.push_back({r.direction, r.device, r.bytes, std::move(text), r.time});
        if (noted)
            ++note;
    }
    // A reference to the cached list, which later calls extend; that can move the elements, so
    // callers should not hold on to pointers into it.
    return mEntries;
}

void TrafficLog::clear()
{
    // All four lists go together: notes and controls refer to records by index, and the size of
    // mEntries tells entries() where to resume.
    mRecords.clear();
    mNotes.clear();
    mControls.clear();
    mEntries.clear();
}

} // namespace VirtualQpix
