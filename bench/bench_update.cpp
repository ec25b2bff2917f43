// A full CPU + FPGA update from the embedded images against the virtual Q-PIX, run as the window runs it,
// timed against the least time the protocol allows for the same traffic.

#include "errorcodes.h"
#include "imageheader.h"
#include "updatefpgathread.h"
#include "virtualqpix.h"
#include "winhid.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr const char *CpuImagePath = ":/resources/Q-PIX_1_02.img";
constexpr const char *FpgaImagePath = ":/resources/Q-PIX_1_09.bin";
constexpr double FullPagePauseS = 0.002;
constexpr double PartialPagePauseS = 0.015;
constexpr double HeaderPagePauseS = 0.003;
constexpr int PageSize = 256;
constexpr int LatenciesUs[] = {0, 125};

struct Measurement
{
    int latencyUs = 0;
    bool succeeded = false;
    double elapsedS = 0;
    double cpuS = 0;
    uint64_t reports = 0;
    int pages = 0;
    double lowerBoundS = 0;
};

qint64 fileSize(const char *path)
{
    QFile file(QString::fromUtf8(path));
    return file.open(QIODevice::ReadOnly) ? file.size() : -1;
}

// The mandated pauses of one image: one per page, longer after a partial last page.
double pausesFor(qint64 length)
{
    const qint64 fullPages = length / PageSize;
    return double(fullPages) * FullPagePauseS + (length % PageSize != 0 ? PartialPagePauseS : 0.0);
}

int pagesFor(qint64 length)
{
    return int((length + PageSize - 1) / PageSize);
}

double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Measurement measure(QCoreApplication &app, int latencyUs)
{
    Measurement m;
    m.latencyUs = latencyUs;
    VirtualQpix::Config config;
    config.latencyUs = latencyUs;
    VirtualQpix::reset(config);
    if (hidDevice.open(VirtualQpix::VendorId, VirtualQpix::HdmiProductId) != 0)
        return m;

    UpdateFPGAThread thread;
    // The window's rule for the device's CPU 1.2.
    thread.setLegacyErase(true);
    thread.setCpuImagePath(CpuImagePath);
    thread.setFpgaImagePath(FpgaImagePath);

    bool cpuDone = false;
    QObject::connect(
        &thread, &UpdateFPGAThread::PostFPGAUpdateComplete, &app, [&](const QString &, ErrorCodes success) {
            if (success != UpdateSucceeded || cpuDone) {
                m.succeeded = success == UpdateSucceeded;
                app.quit();
                return;
            }
            cpuDone = true;
            thread.wait();
            thread.prepareImage(false);
            thread.start();
        });

    if (!thread.prepareImage(true))
        return m;
    const double cpuBefore = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    thread.start();
    app.exec();
    m.elapsedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpuS = processCpuSeconds() - cpuBefore;
    thread.wait();

    // Every logged report, out or in, paid the device's latency once.
    m.reports = VirtualQpix::traffic().size();
    const qint64 cpuLength = fileSize(CpuImagePath);
    const qint64 fpgaLength = fileSize(FpgaImagePath);
    m.pages = pagesFor(cpuLength) + pagesFor(fpgaLength) + 1;
    m.lowerBoundS = pausesFor(cpuLength) + pausesFor(fpgaLength) + HeaderPagePauseS
        + double(m.reports) * latencyUs / 1e6;
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<ErrorCodes>("ErrorCodes");

    QTextStream out(stdout);
    out << "| device latency per report | reports | lower bound | measured | ratio | host CPU per flash page "
           "|\n";
    out << "|---|---|---|---|---|---|\n";
    int status = 0;
    for (int latencyUs : LatenciesUs) {
        const Measurement m = measure(app, latencyUs);
        if (!m.succeeded) {
            out << "| " << latencyUs << " us | update failed | | | | |\n";
            status = 1;
            continue;
        }
        out << "| " << m.latencyUs << " us | " << m.reports << " | " << QString::number(m.lowerBoundS, 'f', 3)
            << " s | " << QString::number(m.elapsedS, 'f', 3) << " s | "
            << QString::number(m.elapsedS / m.lowerBoundS, 'f', 3) << " | "
            << QString::number(m.cpuS / m.pages * 1e6, 'f', 1) << " us |\n";
        out.flush();
    }
    return status;
}
