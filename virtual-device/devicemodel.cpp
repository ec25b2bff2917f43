/*
 * Plays the device side of the update protocol: each command report changes the model's state, and
 * only the two status reads produce an answer. A page is first collected in a buffer and reaches
 * the flash when the program command arrives; erasing and programming then leave the device busy
 * for a number of status polls. Refused commands return nothing to the host but are recorded as
 * device errors, which a snapshot exposes along with the erase and program history. Image
 * verification relies on a header sent earlier since power-on.
 */
#include "devicemodel.h"

#include "bootloader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace VirtualQpix {

namespace {

constexpr uint32_t PageNumberUpperBits = ~Wire::PageNumberMask;

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// A guard string travels with one zero byte, which the length field counts.
bool guardMatches(const Report &command, const std::string &guard)
{
    // A guard of "abc" needs a length of 4 and a zero fourth byte. The size limit keeps that
    // closing byte inside the payload.
    if (Wire::length(command) != guard.size() + 1 || guard.size() >= Wire::PayloadSize)
        return false;
    const uint8_t *payload = Wire::payload(command);
    return std::memcmp(payload, guard.data(), guard.size()) == 0 && payload[guard.size()] == 0;
}

} // namespace

// Keeps the pointer to the configuration, which must outlive the model, but copies the versions so
// that setVersions can change them for one unit. The power-on at the end matters for a new model
// too: it turns the zeroed page buffer into an erased one.
DeviceModel::DeviceModel(const Config *config, uint16_t productId, size_t unit)
    : mConfig(config)
    , mUnit(unit)
    , mProductId(productId)
    , mCpuVersion(config->cpuVersion)
    , mFpgaVersion(config->fpgaVersion)
{
    std::copy_n(config->serial.begin(), std::min(config->serial.size(), mSerial.size()), mSerial.begin());
    powerOn();
}

std::string unitSerial(const std::string &serial, int unit)
{
    // Unit 7 of "ABCDEFGHIJ" becomes "ABCDEFGH07". Only the last two digits count, so unit 107
    // gives the same text.
    if (unit <= 0)
        return serial;
    const std::string number = std::to_string(unit % 100);
    return serial.substr(0, 8) + (number.size() < 2 ? "0" : "") + number;
}

void DeviceModel::storeSerial(const std::string &serial)
{
    // Clearing first keeps the tail of a longer old serial from showing behind a shorter new one;
    // text beyond the field is cut off.
    mSerial.fill('\0');
    std::copy_n(serial.begin(), std::min(serial.size(), mSerial.size()), mSerial.begin());
}

void DeviceModel::setVersions(Version cpu, Version fpga)
{
    mCpuVersion = cpu;
    mFpgaVersion = fpga;
}

// Forgets the image header, so a verify after this needs a new one. The error list, the erase and
// program records and the last CRC stay.
void DeviceModel::powerOn()
{
    mInFUMode = false;
    mBusyPolls = 0;
    mBusyStuck = false;
    mAlwaysBusy = false;
    mRejectPending = false;
    mHeader.reset();
    resetPageBuffer();
}

void DeviceModel::resetPageBuffer()
{
    mPageBuffer.fill(0xFF);
}

std::string DeviceModel::serialText() const
{
    // A serial that fills the whole field has no zero; find then returns the end and all of it is
    // used.
    const auto end = std::find(mSerial.begin(), mSerial.end(), '\0');
    return std::string(mSerial.begin(), end);
}

std::optional<Report> DeviceModel::handle(const Report &command)
{
    switch (Wire::code(command)) {
    case Wire::EnableFUMode:
        enableFUMode(command);
        return std::nullopt;
    case Wire::ConfirmFUMode:
        return std::nullopt;
    case Wire::ReadCurrentReport:
        // The echo byte is how the host learns whether the device has entered FU mode.
        return statusAnswer(mInFUMode ? Wire::EchoFUMode : Wire::EchoOutsideFUMode);
    case Wire::ReadFlashStatus:
        return statusAnswer(Wire::EchoFlashStatus);
    case Wire::EraseFlashSector:
        eraseFlashSector(command);
        return std::nullopt;
    case Wire::WriteImageHeader:
        writeImageHeader(command);
        return std::nullopt;
    case Wire::WritePageData:
        writePageData(command);
        return std::nullopt;
    case Wire::PgmFlashPage:
        pgmFlashPage(command);
        return std::nullopt;
    case Wire::VerifyImageCrc:
        verifyImageCrc(command);
        return std::nullopt;
    case Wire::SetSerialNumber:
        setSerialNumber(command);
        return std::nullopt;
    default: {
        char text[48];
        std::snprintf(text, sizeof text, "unknown command 0x%02x", Wire::code(command));
        deviceError(text);
        return std::nullopt;
    }
    }
}

void DeviceModel::enableFUMode(const Report &command)
{
    // Wrong guards leave the mode as it was; they do not end an FU mode already entered.
    if (Wire::address(command) != mConfig->fuGuardNumber || !guardMatches(command, mConfig->fuGuardString)) {
        deviceError("enableFUMode with wrong guard values");
        return;
    }
    mInFUMode = true;
}

Report DeviceModel::statusAnswer(uint8_t echo)
{
    // A stuck operation is released by the first status read after busyForever is switched off,
    // not by the switch itself. Polls still outstanding then count down as usual.
    if (mBusyStuck && !mConfig->busyForever)
        mBusyStuck = false;
    uint32_t status = 0;
    if (mAlwaysBusy || mBusyStuck || mBusyPolls > 0)
        status |= Wire::StatusBusy;
    // Counted down after the flag is set: with 2 polls left, two answers show busy and the third
    // is the first idle one. Elapsed time plays no part here.
    if (mBusyPolls > 0)
        --mBusyPolls;
    // A rejection shows in a single answer; reading it clears it.
    if (mRejectPending) {
        status |= Wire::StatusSerialRejected;
        mRejectPending = false;
    }
    Report answer {};
    answer[Wire::EchoOffset] = echo;
    Wire::putLe32(answer, Wire::StatusOffset, status);
    Wire::putLe32(answer, Wire::CrcOffset, mLastVerifyCrc);
    Wire::putLe16(answer, Wire::Fx3MajorOffset, mCpuVersion.major);
    Wire::putLe16(answer, Wire::Fx3MinorOffset, mCpuVersion.minor);
    Wire::putLe16(answer, Wire::FpgaMajorOffset, mFpgaVersion.major);
    Wire::putLe16(answer, Wire::FpgaMinorOffset, mFpgaVersion.minor);
    std::copy(mSerial.begin(), mSerial.end(), answer.begin() + Wire::SerialOffset);
    return answer;
}

bool DeviceModel::flashCommandAllowed(const char *name)
{
    if (mConfig->requireFUMode && !mInFUMode) {
        deviceError(std::string(name) + " outside FU mode");
        return false;
    }
    // Like real flash, an operation also ends with time: a command sent after it finished is taken.
    if (mBusyPolls > 0 && !mBusyStuck
        && std::chrono::steady_clock::now() - mBusySince >= std::chrono::milliseconds(mConfig->busyMs))
        mBusyPolls = 0;
    // A command sent while busy is dropped, not queued, so the host must send it again. Time ends
    // only an ordinary operation, not a stuck one.
    if (mAlwaysBusy || mBusyStuck || mBusyPolls > 0) {
        deviceError(std::string(name) + " while busy");
        return false;
    }
    return true;
}

void DeviceModel::startBusy(int polls)
{
    // With 0 polls or fewer the operation is finished at once, unless busyForever holds it.
    mBusyPolls = std::max(polls, 0);
    mBusySince = std::chrono::steady_clock::now();
    if (mConfig->busyForever)
        mBusyStuck = true;
}

void DeviceModel::deviceError(std::string text)
{
    mDeviceErrors.push_back(std::move(text));
}

void DeviceModel::eraseFlashSector(const Report &command)
{
    if (!guardMatches(command, mConfig->eraseGuardString)) {
        deviceError("eraseFlashSector with wrong guard string");
        return;
    }
    if (!flashCommandAllowed("eraseFlashSector"))
        return;
    const uint32_t number = Wire::address(command);
    // Computed in 64 bits because the number is an unchecked 32-bit field; a wrapped product could
    // pass the range check below.
    const uint64_t sectorStart = uint64_t(number) * Wire::SectorSize;
    // Newer CPU firmware takes the number in 64 KiB units but erases the whole 256 KiB block around it.
    const bool legacy = mCpuVersion.major < Wire::FirstBlockEraseMajor;
    const uint32_t size = legacy ? Wire::SectorSize : Wire::BlockSize;
    // Number 5 starts at 320 KiB. Legacy firmware erases 64 KiB from there, while newer firmware
    // rounds down to 256 KiB, so numbers 4 to 7 all erase the same block.
    const uint64_t start = legacy ? sectorStart : sectorStart / Wire::BlockSize * Wire::BlockSize;
    if (start >= FlashSize) {
        deviceError("eraseFlashSector " + std::to_string(number) + " beyond the flash");
        return;
    }
    mFlash.erase(uint32_t(start), size);
    // Once set, this stays set, even across a power-on.
    mCpuAreaChanged = mCpuAreaChanged || start < CpuImageFirstSectorEnd;
    // Keeps the number as sent beside the range really erased, since the two differ under block
    // erase.
    mErases.push_back({number, uint32_t(start), size});
    startBusy(mConfig->busyPollsErase);
}

void DeviceModel::writeImageHeader(const Report &command)
{
    const uint16_t length = Wire::length(command);
    if (length != Wire::ImageHeaderSize) {
        deviceError("writeImageHeader with length " + std::to_string(length));
        return;
    }
    const uint8_t *p = Wire::payload(command);
    mHeader = ImageHeader {
        Wire::le32(p), Wire::le32(p + 4), Wire::le32(p + 8), Wire::le32(p + 12), Wire::le32(p + 16)};
    // The header also goes to the start of the page buffer, so the next page programmed carries it
    // into the flash.
    std::copy_n(p, length, mPageBuffer.begin());
}

void DeviceModel::writePageData(const Report &command)
{
    const uint16_t length = Wire::length(command);
    const uint32_t offset = Wire::address(command);
    // The offset is checked before it is subtracted, so the subtraction cannot wrap. An offset
    // equal to PageSize passes that test but leaves room for 0 bytes, which no accepted length
    // fits.
    if (length == 0 || length > Wire::PayloadSize || offset > PageSize || length > PageSize - offset) {
        deviceError(
            "writePageData with length " + std::to_string(length) + " at offset " + std::to_string(offset));
        return;
    }
    std::copy_n(Wire::payload(command), length, mPageBuffer.begin() + offset);
}

void DeviceModel::pgmFlashPage(const Report &command)
{
    const uint16_t length = Wire::length(command);
    const uint32_t field = Wire::address(command);
    // Recorded only; the command goes on with the upper bits masked off.
    if (field & PageNumberUpperBits)
        deviceError("pgmFlashPage page field " + hex32(field) + " has upper bits set");
    // A longer length would read past the page buffer.
    if (length > PageSize) {
        deviceError("pgmFlashPage with length " + std::to_string(length));
        return;
    }
    // A refusal here leaves the page buffer filled, so the host can repeat the program command
    // without sending the data again.
    if (!flashCommandAllowed("pgmFlashPage"))
        return;
    const uint32_t page = field & Wire::PageNumberMask;
    const uint32_t address = page * PageSize;
    const std::optional<uint32_t> dirty = mFlash.program(address, mPageBuffer.data(), length);
    mCpuAreaChanged = mCpuAreaChanged || (length > 0 && address < CpuImageFirstSectorEnd);
    // Programming over unerased bytes is reported but not refused: the page is still recorded and
    // the device still turns busy. Only the first such address is kept.
    if (dirty) {
        ++mOverwriteCount;
        if (!mFirstOverwriteAddress)
            mFirstOverwriteAddress = dirty;
        deviceError("pgmFlashPage over unerased flash at " + hex32(*dirty));
    }
    mPrograms.push_back({page, length});
    // Bytes the host does not send for the next page then stay 0xFF, which programming leaves
    // unchanged in the flash.
    resetPageBuffer();
    startBusy(mConfig->busyPollsProgram);
}

void DeviceModel::verifyImageCrc(const Report &)
{
    ++mVerifyCount;
    // Cleared before the checks, so a verify that fails early reports CRC 0 instead of an older
    // result.
    mLastVerifyMatched = false;
    mLastVerifyCrc = 0;
    if (!mHeader) {
        deviceError("verifyImageCrc without an image header");
        return;
    }
    uint32_t start = mHeader->flashAddress;
    if (mHeader->kind == Wire::KindFpga) {
        start += Wire::FpgaImageOffset;
    } else if (mHeader->kind != Wire::KindCpu) {
        deviceError("verifyImageCrc with image kind " + hex32(mHeader->kind));
        return;
    }
    // The sum is taken in 64 bits, so a huge length cannot wrap back into range.
    if (uint64_t(start) + mHeader->length > FlashSize) {
        deviceError("verifyImageCrc of an image beyond the flash");
        return;
    }
    // The host gets this CRC in later status answers and compares it itself; the match flag below
    // goes only into snapshots.
    mLastVerifyCrc = mFlash.crc32(start, mHeader->length);
    mLastVerifyMatched = mLastVerifyCrc == mHeader->crc;
}

void DeviceModel::setSerialNumber(const Report &command)
{
    const uint16_t length = Wire::length(command);
    if (length > Wire::SerialSize) {
        deviceError("setSerialNumber with length " + std::to_string(length));
        return;
    }
    // Checked before the readback fault, so a rejection wins when both are set. The old serial
    // stays stored, and the next status answer carries the rejection.
    if (mConfig->rejectSerial && faultsHit()) {
        mRejectPending = true;
        ++mSerialRejections;
        return;
    }
    mSerial.fill('\0');
    // Stores the configured text in place of the host's, so the host reads back something other
    // than it wrote.
    if (mConfig->serialReadback && faultsHit()) {
        const std::string &stored = *mConfig->serialReadback;
        std::copy_n(stored.begin(), std::min(stored.size(), mSerial.size()), mSerial.begin());
        return;
    }
    std::copy_n(Wire::payload(command), length, mSerial.begin());
}

State DeviceModel::snapshot() const
{
    State s;
    s.productId = mProductId;
    s.inFUMode = mInFUMode;
    // Looks at the busy state without using up a poll, unlike a status read.
    s.busy = mAlwaysBusy || mBusyStuck || mBusyPolls > 0;
    s.header = mHeader;
    s.erases = mErases;
    s.programs = mPrograms;
    s.deviceErrors = mDeviceErrors;
    s.overwriteCount = mOverwriteCount;
    s.firstOverwriteAddress = mFirstOverwriteAddress;
    s.verifyCount = mVerifyCount;
    s.lastVerifyMatched = mLastVerifyMatched;
    s.lastVerifyCrc = mLastVerifyCrc;
    // Keeps the zero padding, which serialText strips.
    s.serial.assign(mSerial.begin(), mSerial.end());
    s.serialRejections = mSerialRejections;
    s.outputReports = mOutputReports;
    return s;
}

} // namespace VirtualQpix
