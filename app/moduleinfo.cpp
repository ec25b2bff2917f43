/*
 * Keeps both firmware versions as versionText's texts; the fx3 pair is the CPU's.
 */
#include "moduleinfo.h"

#include "unitstatus.h"

void ModuleInfo::setVersions(uint32_t fx3Major, uint32_t fx3Minor, uint32_t fpgaMajor, uint32_t fpgaMinor)
{
    mCpuVersion = versionText(fx3Major, fx3Minor);
    mFpgaVersion = versionText(fpgaMajor, fpgaMinor);
}
