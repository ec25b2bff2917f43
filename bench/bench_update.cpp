// A full CPU + FPGA update from the embedded images against the virtual Q-PIX, run as the window runs it,
// timed against the least time the protocol allows for the same traffic. The virtual device's latency is
// exact: each report takes it from the start of its call and ends on time (its last stretch is spun), so
// what lies beyond the bound is the program's own.

#include "errorcodes.h"
#include "flashprogrammer.h"
#include "imageheader.h"
#include "updatefpgathread.h"
#include "virtualqpix.h"
#include "winhid.h"
#include "wire.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr const char *CpuImagePath = ":/resources/Q-PIX_1_02.img";
constexpr const char *FpgaImagePath = ":/resources/Q-PIX_1_09.bin";
constexpr double FullPagePauseS = 0.002;
constexpr double PartialPagePauseS = 0.015;
constexpr double HeaderPagePauseS = 0.003;
constexpr int PageSize = 256;
constexpr uint32_t FpgaHeaderPage = FpgaFlashAddress / PageSize;
// An overshoot beyond this is a wake-up the spin could not save, not the spin's own few microseconds.
constexpr double LateWakeS = 100e-6;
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
    // Where measured time beyond the bound went, from the traffic timestamps.
    double startS = 0; // from the start to the first report, its latency excluded
    double tailS = 0; // from the last report to the end
    double firstProgramS = 0; // overshoot of the first page pause, which holds the flash's first touch
    double overshootS = 0; // of every other page pause
    int lateWakes = 0;
    double lateWakeS = 0;
    double workS = 0; // between pauses, latencies excluded
    double workPerPageS = 0; // median over full pages
    double pageWorkS = 0; // the part of workS spent on full pages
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

// The pause the device needs after this report, or zero.
double pauseAfter(const VirtualQpix::Report &report)
{
    if (VirtualQpix::Wire::code(report) != VirtualQpix::Wire::PgmFlashPage)
        return 0;
    if (VirtualQpix::Wire::length(report) == PageSize)
        return FullPagePauseS;
    return VirtualQpix::Wire::address(report) == FpgaHeaderPage ? HeaderPagePauseS : PartialPagePauseS;
}

// Splits the time between consecutive output reports into what the bound allows (the pause, one latency per
// report in between) and the excess, charged to the pause or to the work between pauses.
void breakDown(Measurement &m, const std::vector<VirtualQpix::TrafficEntry> &traffic,
    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end)
{
    using VirtualQpix::TrafficEntry;
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    const double latencyS = m.latencyUs / 1e6;
    if (traffic.empty())
        return;
    m.startS = seconds(traffic.front().time - start) - latencyS;
    m.tailS = seconds(end - traffic.back().time);
    std::vector<double> pageWork;
    double sincePause = 0;
    const TrafficEntry *previous = nullptr;
    int latencies = 0;
    bool firstProgram = true;
    for (const TrafficEntry &entry : traffic) {
        ++latencies;
        if (entry.direction != TrafficEntry::Out)
            continue;
        if (previous) {
            const double pause = pauseAfter(previous->bytes);
            const double excess = seconds(entry.time - previous->time) - pause - latencies * latencyS;
            if (pause == 0) {
                m.workS += excess;
                sincePause += excess;
            } else if (firstProgram) {
                m.firstProgramS = excess;
                firstProgram = false;
            } else {
                m.overshootS += excess;
                if (excess > LateWakeS) {
                    ++m.lateWakes;
                    m.lateWakeS += excess;
                }
            }
        }
        if (pauseAfter(entry.bytes) == FullPagePauseS) {
            pageWork.push_back(sincePause);
            sincePause = 0;
        } else if (pauseAfter(entry.bytes) != 0) {
            sincePause = 0;
        }
        previous = &entry;
        latencies = 0;
    }
    for (double w : pageWork)
        m.pageWorkS += w;
    if (!pageWork.empty()) {
        std::nth_element(pageWork.begin(), pageWork.begin() + pageWork.size() / 2, pageWork.end());
        m.workPerPageS = pageWork[pageWork.size() / 2];
    }
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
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
    const auto end = std::chrono::steady_clock::now();
    m.elapsedS = std::chrono::duration<double>(end - start).count();
    m.cpuS = processCpuSeconds() - cpuBefore;
    thread.wait();

    // Every logged report, out or in, paid the device's latency once.
    const std::vector<VirtualQpix::TrafficEntry> traffic = VirtualQpix::traffic();
    m.reports = traffic.size();
    const qint64 cpuLength = fileSize(CpuImagePath);
    const qint64 fpgaLength = fileSize(FpgaImagePath);
    m.pages = pagesFor(cpuLength) + pagesFor(fpgaLength) + 1;
    m.lowerBoundS = pausesFor(cpuLength) + pausesFor(fpgaLength) + HeaderPagePauseS
        + double(m.reports) * latencyUs / 1e6;
    breakDown(m, traffic, start, end);
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<ErrorCodes>("ErrorCodes");

    // An untimed run first, without page pauses: memory that only a process's first update faults in (the
    // virtual device's flash and traffic log, tens of milliseconds) is then in use, as for every later one.
    FlashProgrammer::setPagePausesForTests(false);
    if (!measure(app, 0).succeeded) {
        std::fprintf(stderr, "the warm-up update failed\n");
        return 1;
    }
    FlashProgrammer::setPagePausesForTests(true);

    QTextStream out(stdout);
    const QString loadBefore = loadAverage();
    out << "| device latency per report | reports | lower bound | measured | ratio | host CPU per flash page "
           "|\n";
    out << "|---|---|---|---|---|---|\n";
    int status = 0;
    std::vector<Measurement> measurements;
    for (int latencyUs : LatenciesUs) {
        const Measurement m = measure(app, latencyUs);
        measurements.push_back(m);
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
    const auto ms = [](double s) { return QString::number(s * 1e3, 'f', 1) + QStringLiteral(" ms"); };
    const auto us = [](double s) { return QString::number(s * 1e6, 'f', 1) + QStringLiteral(" us"); };
    out << "\nTime beyond the bound, from the virtual device's timestamps:\n\n";
    out << "| device latency per report | before the first report | first page pause | other page pauses "
           "| of these, wake-ups over "
        << us(LateWakeS)
        << " late | between pauses | of this, full pages (median per page) | after the last report |\n";
    out << "|---|---|---|---|---|---|---|---|\n";
    for (const Measurement &m : measurements) {
        if (!m.succeeded)
            continue;
        out << "| " << m.latencyUs << " us | " << ms(m.startS) << " | " << ms(m.firstProgramS) << " | "
            << ms(m.overshootS) << " | " << m.lateWakes << ": " << ms(m.lateWakeS) << " | " << ms(m.workS)
            << " | " << ms(m.pageWorkS) << " (" << us(m.workPerPageS) << ") | " << ms(m.tailS) << " |\n";
    }
    // Other processes' load shows in the late wake-ups; keep it beside the figures.
    out << "\nLoad average before: " << loadBefore << ", after: " << loadAverage() << ".\n";
    return status;
}
