#include "firmwarepolicy.h"

#include "carriedfirmware.h"

#include <QString>

bool isLegacyCpuFirmware(uint32_t fx3Major, uint32_t fx3Minor)
{
    Q_UNUSED(fx3Minor);
    return fx3Major < 2;
}

QByteArray builtInImagePath(bool cpu)
{
    const uint32_t major = cpu ? CarriedFirmware::CpuMajor : CarriedFirmware::FpgaMajor;
    const uint32_t minor = cpu ? CarriedFirmware::CpuMinor : CarriedFirmware::FpgaMinor;
    const QString version = QStringLiteral("%1_%2").arg(major).arg(QStringLiteral("0%1").arg(minor));
    return (QStringLiteral(":/resources/Q-PIX_") + version
        + (cpu ? QStringLiteral(".img") : QStringLiteral(".bin")))
        .toUtf8();
}

QString carriedVersionText(bool cpu)
{
    const uint32_t major = cpu ? CarriedFirmware::CpuMajor : CarriedFirmware::FpgaMajor;
    const uint32_t minor = cpu ? CarriedFirmware::CpuMinor : CarriedFirmware::FpgaMinor;
    return QStringLiteral("%1.%2").arg(major).arg(minor);
}
