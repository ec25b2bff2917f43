/*
 * Answers questions about CPU and FPGA firmware versions from the constants in CarriedFirmware:
 * which erase plan an installed version needs, where the built-in image lies, and whether the
 * device runs something newer. The functions keep no state; cpu chooses between the two pairs of
 * numbers. installedIsNewer decides, and newerInstalledFirmware turns its answers into phrases,
 * CPU first.
 */
#include "firmwarepolicy.h"

#include "carriedfirmware.h"
#include "unitstatus.h"

#include <QString>
#include <QStringList>

bool isLegacyCpuFirmware(uint32_t fx3Major, uint32_t fx3Minor)
{
    // Only the major number decides: 1.9 is legacy and 2.0 is not.
    Q_UNUSED(fx3Minor);
    return fx3Major < 2;
}

QByteArray builtInImagePath(bool cpu)
{
    const uint32_t major = cpu ? CarriedFirmware::CpuMajor : CarriedFirmware::FpgaMajor;
    const uint32_t minor = cpu ? CarriedFirmware::CpuMinor : CarriedFirmware::FpgaMinor;
    // The minor gets a zero in front, so 1 and 2 give 1_02 and the CPU path
    // :/resources/Q-PIX_1_02.img.
    const QString version = QStringLiteral("%1_%2").arg(major).arg(QStringLiteral("0%1").arg(minor));
    return (QStringLiteral(":/resources/Q-PIX_") + version
        + (cpu ? QStringLiteral(".img") : QStringLiteral(".bin")))
        .toUtf8();
}

QString carriedVersionText(bool cpu)
{
    const uint32_t major = cpu ? CarriedFirmware::CpuMajor : CarriedFirmware::FpgaMajor;
    const uint32_t minor = cpu ? CarriedFirmware::CpuMinor : CarriedFirmware::FpgaMinor;
    return versionText(major, minor);
}

bool installedIsNewer(uint32_t installedMajor, uint32_t installedMinor, bool cpu)
{
    const uint32_t carriedMajor = cpu ? CarriedFirmware::CpuMajor : CarriedFirmware::FpgaMajor;
    const uint32_t carriedMinor = cpu ? CarriedFirmware::CpuMinor : CarriedFirmware::FpgaMinor;
    // The minors count only when the majors are equal; the same version is not newer.
    return installedMajor != carriedMajor ? installedMajor > carriedMajor : installedMinor > carriedMinor;
}

QStringList newerInstalledFirmware(
    uint32_t cpuMajor, uint32_t cpuMinor, uint32_t fpgaMajor, uint32_t fpgaMinor)
{
    QStringList newer;
    if (installedIsNewer(cpuMajor, cpuMinor, true))
        newer << QStringLiteral("CPU %1.%2 is newer than the built-in %3")
                     .arg(cpuMajor)
                     .arg(cpuMinor)
                     .arg(carriedVersionText(true));
    if (installedIsNewer(fpgaMajor, fpgaMinor, false))
        newer << QStringLiteral("FPGA %1.%2 is newer than the built-in %3")
                     .arg(fpgaMajor)
                     .arg(fpgaMinor)
                     .arg(carriedVersionText(false));
    return newer;
}
