/*
 * Builds the virtual device's configuration from QPIX_VIRTUAL_ environment variables.
 * configFromEnvironment() starts from the defaults of Config and goes through the variables in
 * turn; the read helpers fetch a text, pass it to a parse helper or check its length, and write
 * the target only when it is accepted. Parse helpers return nullopt for text they do not accept,
 * which leads to a warning on stderr while the default stays. Nothing is kept between calls, so
 * each one reads the environment afresh. One order matters: the unknown product id is read before
 * the second device, whose value may refer to it.
 */
#include "virtualqpix.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace VirtualQpix {

namespace {

// Tells an unset variable (nullopt) from one set to nothing (an empty string), which parseFlag(),
// for one, accepts as a value. The text is copied because the buffer behind getenv() may change
// when the environment does.
std::optional<std::string> environment(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

void warn(const char *name, const std::string &value, const char *expected)
{
    std::fprintf(stderr, "virtual Q-PIX: ignoring %s=%s (expected %s)\n", name, value.c_str(), expected);
}

// Decimal or 0x-prefixed hexadecimal, within [minimum, maximum].
std::optional<unsigned long> parseNumber(
    const std::string &text, unsigned long minimum, unsigned long maximum)
{
    // strtoul() would accept a minus sign and wrap the value round, turning "-1" into the largest
    // unsigned long, so a leading one is refused first.
    if (text.empty() || text[0] == '-')
        return std::nullopt;
    // strtoul() sets errno on overflow but does not clear it on success, so an older error would
    // make a good number look bad.
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" is read as
    // octal and gives 8.
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // `end` must have reached the terminator, so "12ms" is refused rather than read as 12. Text
    // with no digits at all leaves `end` at its start and fails the same test.
    if (errno != 0 || *end != '\0' || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

// A variable that is set but empty counts as false, so it can switch off a flag. The words are
// matched in lower case only: "TRUE" gives nullopt and a warning.
std::optional<bool> parseFlag(const std::string &text)
{
    if (text == "1" || text == "true" || text == "yes" || text == "on")
        return true;
    if (text == "0" || text == "false" || text == "no" || text == "off" || text.empty())
        return false;
    return std::nullopt;
}

// Splits at the first dot and needs a whole number on both sides. "1.2" gives 1 and 2; "1.2.3"
// fails because the minor part "2.3" is not a number, and "1." fails because it is empty.
std::optional<Version> parseVersion(const std::string &text)
{
    const size_t dot = text.find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    const auto major = parseNumber(text.substr(0, dot), 0, UINT16_MAX);
    const auto minor = parseNumber(text.substr(dot + 1), 0, UINT16_MAX);
    if (!major || !minor)
        return std::nullopt;
    return Version {uint16_t(*major), uint16_t(*minor)};
}

// "1.2", or one version per unit: "1.1,2.0,1.2".
std::optional<std::vector<Version>> parseVersions(const std::string &text)
{
    // A returned list holds at least one version, since the loop adds one before it can return;
    // readVersions() relies on this when it calls front(). One bad piece refuses the whole text,
    // and so does a trailing comma, which leaves an empty piece.
    std::vector<Version> versions;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const auto version
            = parseVersion(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (!version)
            return std::nullopt;
        versions.push_back(*version);
        if (comma == std::string::npos)
            return versions;
        start = comma + 1;
    }
}

// "1.1,2.0" sets `version` to 1.1 and `perUnit` to both versions, the first included. A single
// "1.2" sets `version` and empties `perUnit`, so no per-unit list is left to contradict it.
void readVersions(const char *name, Version &version, std::vector<Version> &perUnit)
{
    if (const auto text = environment(name)) {
        if (const auto versions = parseVersions(*text)) {
            version = versions->front();
            perUnit = versions->size() > 1 ? *versions : std::vector<Version>();
        } else {
            warn(name, *text, "major.minor, or one a unit separated by commas");
        }
    }
}

std::optional<DeviceSet> parseDeviceSet(const std::string &text)
{
    if (text == "none")
        return DeviceSet::None;
    if (text == "hdmi")
        return DeviceSet::Hdmi;
    if (text == "sdi")
        return DeviceSet::Sdi;
    if (text == "hdmi+sdi")
        return DeviceSet::HdmiAndSdi;
    if (text == "hdmi-2if")
        return DeviceSet::HdmiTwoInterfaces;
    if (text == "unknown")
        return DeviceSet::Unknown;
    return std::nullopt;
}

// The names are tried before the number. "unknown" takes the id passed in, so it follows the one
// configured; a plain number must be from 1 to 65535.
std::optional<uint16_t> parseProductId(const std::string &text, uint16_t unknownProductId)
{
    if (text == "hdmi")
        return HdmiProductId;
    if (text == "sdi")
        return SdiProductId;
    if (text == "unknown")
        return unknownProductId;
    if (const auto value = parseNumber(text, 1, UINT16_MAX))
        return uint16_t(*value);
    return std::nullopt;
}

// "busy:12" gives the kind Busy at report 12. Counting starts at 1, so "busy:0" is refused, and
// the upper limit of INT_MAX keeps the cast to int exact.
std::optional<FaultAtReport> parseReportFault(const std::string &text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string kind = text.substr(0, colon);
    const auto report = parseNumber(text.substr(colon + 1), 1, INT_MAX);
    if (!report)
        return std::nullopt;
    FaultAtReport fault;
    fault.report = int(*report);
    if (kind == "unplug")
        fault.kind = FaultAtReport::Unplug;
    else if (kind == "stall")
        fault.kind = FaultAtReport::Stall;
    else if (kind == "busy")
        fault.kind = FaultAtReport::Busy;
    else if (kind == "second")
        fault.kind = FaultAtReport::SecondDevice;
    else
        return std::nullopt;
    return fault;
}

// Two forms are taken: a bare word for what a start brings about, stored with request 0, and a
// word with a request number from 1, such as "refuse:3". They do not mix: "vanish:2" and a bare
// "refuse" both give nullopt.
std::optional<BootFault> parseBootFault(const std::string &text)
{
    if (text == "vanish")
        return BootFault {BootFault::Vanish, 0};
    if (text == "foreign")
        return BootFault {BootFault::Foreign, 0};
    if (text == "elsewhere")
        return BootFault {BootFault::Elsewhere, 0};
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string kind = text.substr(0, colon);
    const auto request = parseNumber(text.substr(colon + 1), 1, INT_MAX);
    if (!request)
        return std::nullopt;
    if (kind == "refuse")
        return BootFault {BootFault::Refuse, int(*request)};
    if (kind == "unplug")
        return BootFault {BootFault::Unplug, int(*request)};
    return std::nullopt;
}

// "A,B,C": each entry at most maximumLength bytes, empty ones included.
std::optional<std::vector<std::string>> parseList(const std::string &text, size_t maximumLength)
{
    // Empty entries are kept so that later ones hold their position: "A,,C" gives three entries
    // with "C" at index 2. Empty text gives one empty entry, not an empty list. A single entry
    // that is too long refuses the whole text.
    std::vector<std::string> entries;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        entries.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (entries.back().size() > maximumLength)
            return std::nullopt;
        if (comma == std::string::npos)
            return entries;
        start = comma + 1;
    }
}

// Unit numbers from 0 separated by commas, or "all": every unit there can be.
std::optional<std::vector<size_t>> parseUnits(const std::string &text)
{
    std::vector<size_t> units;
    // Goes up to MaxUnits rather than the number of units configured, so the result does not
    // depend on QPIX_VIRTUAL_DEVICES.
    if (text == "all") {
        for (size_t unit = 0; unit < size_t(MaxUnits); ++unit)
            units.push_back(unit);
        return units;
    }
    const auto entries = parseList(text, 8);
    if (!entries)
        return std::nullopt;
    // An empty entry is no number, so "1,,2" and an empty variable are refused as a whole. Order
    // and duplicates stay as written.
    for (const std::string &entry : *entries) {
        const auto unit = parseNumber(entry, 0, MaxUnits - 1);
        if (!unit)
            return std::nullopt;
        units.push_back(size_t(*unit));
    }
    return units;
}

void readUnits(const char *name, std::vector<size_t> &target)
{
    if (const auto text = environment(name)) {
        if (const auto units = parseUnits(*text))
            target = *units;
        else
            warn(name, *text, "unit numbers from 0 separated by commas, or all");
    }
}

// The target is optional so that a count of 0 differs from no count: an unset variable leaves it
// as it was, while "0" stores 0.
void readCount(const char *name, std::optional<int> &target)
{
    if (const auto text = environment(name)) {
        if (const auto value = parseNumber(*text, 0, INT_MAX))
            target = int(*value);
        else
            warn(name, *text, "a count");
    }
}

// `minimum` is for settings where 0 makes no sense; a smaller number is refused with a warning and
// the target keeps its value, not raised to the minimum.
void readInt(const char *name, int &target, unsigned long minimum = 0)
{
    if (const auto text = environment(name)) {
        if (const auto value = parseNumber(*text, minimum, INT_MAX))
            target = int(*value);
        else
            warn(name, *text, "a non-negative number");
    }
}

void readFlag(const char *name, bool &target)
{
    if (const auto text = environment(name)) {
        if (const auto value = parseFlag(*text))
            target = *value;
        else
            warn(name, *text, "0 or 1");
    }
}

// The length is counted in bytes, and a text that is too long is refused whole, not cut. An empty
// text is accepted and replaces the default.
void readString(const char *name, std::string &target, size_t maximumLength)
{
    if (const auto text = environment(name)) {
        if (text->size() <= maximumLength)
            target = *text;
        else
            warn(name, *text, "a shorter text");
    }
}

} // namespace

std::string bundledCpuImageFile()
{
    return QPIX_VIRTUAL_BUNDLED_CPU_IMAGE;
}

Config configFromEnvironment()
{
    constexpr size_t SerialLength = 10;
    constexpr size_t ProductLength = 126; // a USB string descriptor holds 126 UTF-16 units
    constexpr size_t GuardLength = 55; // the payload keeps room for the terminator
    constexpr size_t PathLength = 4096;
    Config c;
    if (const auto text = environment("QPIX_VIRTUAL_DEVICES")) {
        // "hdmi*8": eight units of one model, as on a station's hub.
        const size_t star = text->find('*');
        // Without a star, `star` is npos and substr() returns the whole text, with one unit
        // assumed. "hdmi*8" splits into the set "hdmi" and 8 units.
        const std::string set = text->substr(0, star);
        const auto units = star == std::string::npos ? std::optional<unsigned long>(1)
                                                     : parseNumber(text->substr(star + 1), 1, MaxUnits);
        const auto parsed = parseDeviceSet(set);
        // More than one unit is allowed only for a set of a single model, so "hdmi+sdi*2" is
        // refused while "hdmi+sdi*1" passes. Set and count are stored together or not at all.
        if (parsed && units && (*units == 1 || *parsed == DeviceSet::Hdmi || *parsed == DeviceSet::Sdi)) {
            c.devices = *parsed;
            c.units = int(*units);
        } else {
            warn("QPIX_VIRTUAL_DEVICES", *text,
                "none, hdmi, sdi, hdmi+sdi, hdmi-2if, unknown, hdmi*N or sdi*N");
        }
    }
    if (const auto text = environment("QPIX_VIRTUAL_UNKNOWN_PID")) {
        if (const auto value = parseNumber(*text, 1, UINT16_MAX))
            c.unknownProductId = uint16_t(*value);
        else
            warn("QPIX_VIRTUAL_UNKNOWN_PID", *text, "a 16-bit product id");
    }
    readVersions("QPIX_VIRTUAL_CPU_VERSION", c.cpuVersion, c.unitCpuVersions);
    readVersions("QPIX_VIRTUAL_FPGA_VERSION", c.fpgaVersion, c.unitFpgaVersions);
    readString("QPIX_VIRTUAL_SERIAL", c.serial, SerialLength);
    if (const auto text = environment("QPIX_VIRTUAL_UNIT_SERIALS")) {
        if (const auto serials = parseList(*text, SerialLength))
            c.unitSerials = *serials;
        else
            warn("QPIX_VIRTUAL_UNIT_SERIALS", *text,
                "serial numbers of up to 10 characters, separated by commas");
    }
    readUnits("QPIX_VIRTUAL_ABSENT", c.absentUnits);
    readString("QPIX_VIRTUAL_PRODUCT", c.productString, ProductLength);
    readInt("QPIX_VIRTUAL_BUSY_POLLS_ERASE", c.busyPollsErase);
    readInt("QPIX_VIRTUAL_BUSY_POLLS_PROGRAM", c.busyPollsProgram);
    readInt("QPIX_VIRTUAL_BUSY_MS", c.busyMs);
    readFlag("QPIX_VIRTUAL_REJECT_SERIAL", c.rejectSerial);
    readFlag("QPIX_VIRTUAL_STALL_AT_SERIAL", c.stallAtSerial);
    // Read into a local first, so that an empty or overlong text leaves serialReadback untouched
    // instead of storing an empty serial number there.
    std::string readback;
    readString("QPIX_VIRTUAL_SERIAL_READBACK", readback, SerialLength);
    if (!readback.empty())
        c.serialReadback = readback;
    readFlag("QPIX_VIRTUAL_REQUIRE_FU_MODE", c.requireFUMode);
    readCount("QPIX_VIRTUAL_UNPLUG_AFTER_REPORTS", c.unplugAfterReports);
    readCount("QPIX_VIRTUAL_UNPLUG_AT_PAGE", c.unplugAtPage);
    readCount("QPIX_VIRTUAL_FAIL_PAGE_PROGRAM", c.failPageProgram);
    readCount("QPIX_VIRTUAL_STALL_AFTER_REPORTS", c.stallAfterReports);
    readFlag("QPIX_VIRTUAL_BUSY_FOREVER", c.busyForever);
    if (const auto text = environment("QPIX_VIRTUAL_FAULT_AT_REPORT")) {
        if (const auto fault = parseReportFault(*text))
            c.faultAtReport = *fault;
        else
            warn("QPIX_VIRTUAL_FAULT_AT_REPORT", *text, "unplug, stall, busy or second, a colon and a count");
    }
    // "all" and a number go to separate fields, and setting one leaves the other at its default.
    // Writes are numbered from 1, so "0" is refused.
    if (const auto text = environment("QPIX_VIRTUAL_FAIL_WRITE")) {
        if (*text == "all")
            c.failAllWrites = true;
        else if (const auto value = parseNumber(*text, 1, INT_MAX))
            c.failWrite = int(*value);
        else
            warn("QPIX_VIRTUAL_FAIL_WRITE", *text, "a write number or all");
    }
    // Checked against MaxUnits only, not against c.units, so a number beyond the configured units
    // is accepted without a warning.
    if (const auto text = environment("QPIX_VIRTUAL_FAULT_UNIT")) {
        if (const auto value = parseNumber(*text, 0, MaxUnits - 1))
            c.faultUnit = size_t(*value);
        else
            warn("QPIX_VIRTUAL_FAULT_UNIT", *text, "a unit number from 0");
    }
    readCount("QPIX_VIRTUAL_SECOND_DEVICE_AFTER", c.secondDeviceAfter);
    if (const auto text = environment("QPIX_VIRTUAL_SECOND_DEVICE")) {
        if (const auto value = parseProductId(*text, c.unknownProductId))
            c.secondDeviceProductId = *value;
        else
            warn("QPIX_VIRTUAL_SECOND_DEVICE", *text, "hdmi, sdi, unknown or a product id");
    }
    // Enumerations are counted from 1 here, so "0" is refused and the default kept.
    readInt("QPIX_VIRTUAL_APPEAR_AT_ENUMERATION", c.appearAtEnumeration, 1);
    readFlag("QPIX_VIRTUAL_OPEN_DENIED", c.openDenied);
    readInt("QPIX_VIRTUAL_LATENCY_US", c.latencyUs);
    readCount("QPIX_VIRTUAL_EXPIRED_READ_MS", c.expiredReadMs);
    readFlag("QPIX_VIRTUAL_KEEP_TRAFFIC", c.keepTraffic);
    readString("QPIX_VIRTUAL_LOG", c.logFile, PathLength);
    readString("QPIX_VIRTUAL_FLASH_FILE", c.flashFile, PathLength);
    readString("QPIX_VIRTUAL_FU_GUARD_STRING", c.fuGuardString, GuardLength);
    if (const auto text = environment("QPIX_VIRTUAL_FU_GUARD_NUMBER")) {
        if (const auto value = parseNumber(*text, 0, UINT32_MAX))
            c.fuGuardNumber = uint32_t(*value);
        else
            warn("QPIX_VIRTUAL_FU_GUARD_NUMBER", *text, "a 32-bit number");
    }
    readString("QPIX_VIRTUAL_ERASE_GUARD_STRING", c.eraseGuardString, GuardLength);
    readFlag("QPIX_VIRTUAL_BOOT_LOADER", c.startAsBootLoader);
    readUnits("QPIX_VIRTUAL_BOOT_UNITS", c.bootLoaderUnits);
    readString("QPIX_VIRTUAL_BOOT_IMAGE", c.bootImageFile, PathLength);
    if (const auto text = environment("QPIX_VIRTUAL_BOOT_FAULT")) {
        if (const auto fault = parseBootFault(*text))
            c.bootFault = *fault;
        else
            warn("QPIX_VIRTUAL_BOOT_FAULT", *text, "refuse:N, unplug:N, vanish, foreign or elsewhere");
    }
    readInt("QPIX_VIRTUAL_BOOT_APPEAR_MS", c.bootAppearMs);
    return c;
}

} // namespace VirtualQpix
