#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

// CPU firmware before 2.0 gets the legacy erase plan (64 KiB sectors throughout).
bool isLegacyCpuFirmware(uint32_t fx3Major, uint32_t fx3Minor);

// The resource path of the built-in CPU (true) or FPGA image, named after the carried versions.
QByteArray builtInImagePath(bool cpu);

// The carried version as the device page shows it: major, full stop, minor.
QString carriedVersionText(bool cpu);

// Whether an installed version is newer than the carried CPU (true) or FPGA one, number by number, so 1.10
// is newer than 1.9.
bool installedIsNewer(uint32_t installedMajor, uint32_t installedMinor, bool cpu);

// One phrase per firmware the device runs newer than the carried one, such as "CPU 2.0 is newer than the
// built-in 1.2"; empty when neither is newer.
QStringList newerInstalledFirmware(
    uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor, uint32_t fpgaMinor);
