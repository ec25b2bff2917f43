/*
 * Formats the four version numbers as two "major.minor" texts and stores them for ModuleInfo's
 * getters to return.
 */
#include "moduleinfo.h"

namespace {

QString versionText(uint32_t major, uint32_t minor)
{
    return QStringLiteral("%1.%2").arg(major).arg(minor);
}

} // namespace

void ModuleInfo::setVersions(uint32_t fx3Major, uint32_t fx3Minor, uint32_t fpgaMajor, uint32_t fpgaMinor)
{
    mCpuVersion = versionText(fx3Major, fx3Minor);
    mFpgaVersion = versionText(fpgaMajor, fpgaMinor);
}
