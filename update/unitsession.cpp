/*
 * Carries one unit from its status report to a finished update or a refused one. A report arrives
 * through a probe or from a scan, and everything after it is read from that stored copy: the erase
 * plan given to the thread, the verdict on the images, the context of the session and the planned
 * record. So a report has to be in place before a verdict or a start means anything. The session
 * drives the thread, and both work on the channel chosen at construction.
 */
#include "unitsession.h"

#include "firmwarepolicy.h"
#include "identify.h"
#include "imagecheck.h"
#include "sharedimages.h"
#include "updatefpgathread.h"
#include "winhid.h"

#include <QCoreApplication>
#include <QDateTime>

UpdateImages UpdateImages::chosen(const QString &cpuPath, const QString &fpgaPath)
{
    UpdateImages images;
    images.cpu = cpuPath;
    images.fpga = fpgaPath;
    // One chosen path is enough to leave the built-in set: with only a CPU file given, builtIn is
    // false and path(false) returns the empty FPGA path.
    images.builtIn = cpuPath.isEmpty() && fpgaPath.isEmpty();
    return images;
}

QString UpdateImages::path(bool cpuImage) const
{
    if (builtIn)
        return QString::fromUtf8(builtInImagePath(cpuImage));
    return cpuImage ? cpu : fpga;
}

UpdateVerdict updateVerdict(const UnitReport &report, const UpdateImages &images, const UpdateFlags &flags)
{
    // The two flags lift different rules: force alone does not get past newer installed firmware,
    // and allowOlder alone does not get past equal versions.
    if (images.builtIn && !flags.allowOlder) {
        const QStringList newer
            = newerInstalledFirmware(report.cpuMajor, report.cpuMinor, report.fpgaMajor, report.fpgaMinor);
        if (!newer.isEmpty())
            return {UpdateVerdict::Kind::InstalledNewer, newer, {}};
    }
    // Both versions have to match. A unit with the carried CPU version but another FPGA version
    // goes on to Proceed, and both images are written.
    if (images.builtIn && !flags.force && report.cpuVersion() == carriedVersionText(true)
        && report.fpgaVersion() == carriedVersionText(false))
        return {UpdateVerdict::Kind::SameVersions, {}, {}};
    // Built-in images skip the file checks below; the default verdict is Proceed.
    if (images.builtIn)
        return {};
    UpdateVerdict verdict;
    // Chosen files are judged against the firmware the unit runs now, not by their versions, so
    // neither flag changes this result.
    verdict.refusedImages = chosenImageRefusals(
        images.cpu, images.fpga, isLegacyCpuFirmware(report.cpuMajor, report.cpuMinor), images.contentJudged);
    for (const ImageRefusal &refusal : qAsConst(verdict.refusedImages))
        verdict.reasons << refusal.text();
    if (!verdict.reasons.isEmpty())
        verdict.kind = UpdateVerdict::Kind::ImageRefused;
    return verdict;
}

UpdateSession::Context updateContext(const UnitReport &report, UpdateRecord::FrontEnd frontEnd,
    const QString &programVersion, const QString &path)
{
    UpdateSession::Context context;
    context.frontEnd = frontEnd;
    context.programVersion = programVersion;
    context.model = report.model();
    context.serial = report.serial;
    context.cpuVersion = report.cpuVersion();
    context.fpgaVersion = report.fpgaVersion();
    context.path = path;
    return context;
}

UnitSession::UnitSession(const QString &path, quint16 productId, QObject *parent)
    : QObject(parent)
    , mPath(path)
    , mDevice(std::make_unique<WinHID>())
    , mStatus(std::make_unique<CurrentReport>())
    , mChannel {mDevice.get(), mStatus.get()}
    , mThread(std::make_unique<UpdateFPGAThread>())
{
    mReport.productId = productId;
    // With a path set, the thread judges its end by whether this path is still listed, so other
    // units may be connected meanwhile.
    mThread->setChannel(mChannel, mPath);
    mSession = std::make_unique<UpdateSession>(*mThread);
}

UnitSession::UnitSession(QObject *parent)
    : QObject(parent)
    , mChannel(processChannel())
    , mThread(std::make_unique<UpdateFPGAThread>())
{
    // No setChannel() here: the thread already starts on the process's channel, and without a path
    // it expects exactly one Q-PIX.
    mSession = std::make_unique<UpdateSession>(*mThread);
}

UnitSession::~UnitSession()
{
    // The session goes before its thread; the thread has ended before either goes.
    mThread->stop();
    // stop() only requests the end; the wait lasts until run() has returned, since a run still
    // uses the device and buffer owned here.
    mThread->wait();
    mSession.reset();
}

ProbeFailure UnitSession::probe(bool enterFU, const std::function<bool()> &stopped)
{
    // Cleared first, so that a failed second probe does not leave the unit counted as answered
    // from the first.
    mAnswered = false;
    mFailureDetail.clear();
    mFailure = openUnit(*mChannel.device, mPath, mReport.productId, &mFailureDetail);
    if (mFailure != ProbeFailure::None)
        return mFailure;
    mFailure = readUnitStatus(mChannel, mReport.productId, enterFU, stopped, &mReport);
    mAnswered = mFailure == ProbeFailure::None;
    if (!mAnswered)
        mChannel.device->close();
    else
        followReport();
    return mFailure;
}

void UnitSession::setReport(const UnitReport &report)
{
    mReport = report;
    mAnswered = true;
    followReport();
}

void UnitSession::followReport()
{
    // The thread reads this when it stages an image and again when a run begins, so it has to be
    // set before start().
    mThread->setLegacyErase(isLegacyCpuFirmware(mReport.cpuMajor, mReport.cpuMinor));
}

void UnitSession::close()
{
    mChannel.device->close();
}

UpdateVerdict UnitSession::verdict(const UpdateImages &images, const UpdateFlags &flags) const
{
    return updateVerdict(mReport, images, flags);
}

void UnitSession::shareImages(std::shared_ptr<SharedImages> images)
{
    mThread->setSharedImages(std::move(images));
}

void UnitSession::start(const UpdateImages &images, UpdateRecord::FrontEnd frontEnd)
{
    // The context is a snapshot of the report and has to be set before the session starts.
    mSession->setContext(updateContext(mReport, frontEnd, QCoreApplication::applicationVersion(), mPath));
    if (mRepair)
        mSession->markAsRepair(*mRepair);
    mSession->start(images.path(true).toUtf8(), images.path(false).toUtf8());
}

void UnitSession::stop()
{
    mSession->stop();
}

UpdateRecord UnitSession::plannedRecord(
    UpdateRecord::FrontEnd frontEnd, const QVector<UpdateRecord::Image> &images) const
{
    // The leading :: picks the free function; without it the name would resolve to this
    // two-argument member.
    return ::plannedRecord(mReport, mAnswered, mPath, frontEnd, images);
}

UpdateRecord UnitSession::refusal(
    UpdateFailure cause, UpdateRecord::FrontEnd frontEnd, const QVector<UpdateRecord::Image> &images) const
{
    return refusalRecord(plannedRecord(frontEnd, images), cause);
}

UpdateRecord plannedRecord(const UnitReport &report, bool answered, const QString &path,
    UpdateRecord::FrontEnd frontEnd, const QVector<UpdateRecord::Image> &images)
{
    UpdateRecord record;
    record.version = QCoreApplication::applicationVersion();
    record.frontEnd = frontEnd;
    const QString model = report.model();
    record.model = model == QLatin1String("unknown") ? QString() : model;
    record.path = path;
    record.images = images;
    // The order matters: refusalRecord() writes its cause to index 0, the CPU phase.
    record.phases = {{UpdateRecord::Firmware::Cpu, UpdateRecord::PhaseResult::NotRun, UpdateFailure::None},
        {UpdateRecord::Firmware::Fpga, UpdateRecord::PhaseResult::NotRun, UpdateFailure::None}};
    // Without an answer the serial number and the versions stay empty, while model, path and
    // images are still recorded.
    if (answered) {
        record.serial = report.serial;
        record.before = {report.cpuVersion(), report.fpgaVersion()};
    }
    return record;
}

UpdateRecord refusalRecord(UpdateRecord planned, UpdateFailure cause)
{
    planned.time = QDateTime::currentDateTimeUtc();
    // The phase stays NotRun and only gains a cause; the FPGA phase keeps None.
    planned.phases[0].cause = cause;
    planned.result = UpdateRecord::Result::Refused;
    return planned;
}
