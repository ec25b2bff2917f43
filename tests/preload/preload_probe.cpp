// Talks to whatever answers hidapi's calls; under LD_PRELOAD that is the virtual Q-PIX.
#include "commands.h"
#include "currentreport.h"
#include "identify.h"
#include "winhid.h"

#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    // The log is appended to; start from an empty one so an earlier run cannot pass this one.
    if (argc > 1)
        QFile::remove(QString::fromLocal8Bit(argv[1]));
    const DeviceIdentity identity = identifyDevice(IdentifyVariant::Monitor);
    if (!identity.found) {
        std::printf("no device (code %d)\n", identity.value);
        return 1;
    }
    if (hidDevice.open(WinHID::VendorId, quint16(identity.value)) != 0 || enterFUMode() != 0
        || readCurrentReport(ReportReadBudget) != 0) {
        std::printf("device did not answer\n");
        return 1;
    }
    std::printf("model %x cpu %u.%u fpga %u.%u serial %s", unsigned(identity.value), currentReport.fx3Major(),
        currentReport.fx3Minor(), currentReport.fpgaMajor(), currentReport.fpgaMinor(),
        currentReport.serialNumber().constData());

    // The out-of-process traffic log shows the FU-mode request as sent.
    if (argc > 1) {
        QFile log(QString::fromLocal8Bit(argv[1]));
        if (log.open(QIODevice::ReadOnly) && log.readAll().contains("enableFUMode"))
            std::printf(" traffic ok");
    }
    std::printf("\n");
    return 0;
}
