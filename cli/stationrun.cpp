#include "stationrun.h"

#include "cliexitcode.h"
#include "clioutput.h"
#include "displaytext.h"
#include "firmwarepolicy.h"
#include "identify.h"
#include "imagecheck.h"
#include "inuseadvice.h"
#include "pacing.h"
#include "progressline.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>

namespace {

// A terminal is redrawn at most this often, whatever the number of units.
constexpr int RedrawMs = 200;

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

} // namespace

StationRun::StationRun(const Options &options, QTextStream &out, QTextStream &err, QObject *parent)
    : QObject(parent)
    , mOptions(options)
    , mOut(out)
    , mErr(err)
{
    mRedraw.setInterval(RedrawMs);
    connect(&mRedraw, &QTimer::timeout, this, &StationRun::draw);
}

StationRun::~StationRun()
{
    // Every run is asked first, so they wind down together; then each is waited for.
    for (const auto &unit : mUnits) {
        if (unit->thread)
            unit->thread->stop();
    }
    for (const auto &unit : mUnits) {
        if (unit->thread)
            unit->thread->wait();
    }
}

bool StationRun::start()
{
    if (mOptions.cpuImage.isEmpty() != mOptions.fpgaImage.isEmpty()) {
        mErr << "Give both --cpu and --fpga, or neither for the built-in images." << Qt::endl;
        return false;
    }
    // Many units at once: a spin to end each pause on time would cost every page as much CPU as its wake-up.
    setPrecisePauses(false);
    const QVector<WinHID::DeviceInfo> listed = listedUnits();
    for (const WinHID::DeviceInfo &info : listed) {
        mStartPaths << info.path;
        if (info.productId != ModuleTypeHdmi && info.productId != ModuleTypeSdi)
            continue;
        auto unit = std::make_unique<Unit>();
        unit->device = std::make_unique<WinHID>();
        unit->info = probeUnit(*unit->device, unit->report, info, true);
        mUnits.push_back(std::move(unit));
    }
    if (mUnits.empty()) {
        mErr << "No Q-PIX found." << Qt::endl;
        if (mOptions.json) {
            printJson(mOut,
                QJsonObject {{QStringLiteral("result"), QStringLiteral("no device")},
                    {QStringLiteral("units"), 0}, {QStringLiteral("failed"), QJsonArray()},
                    {QStringLiteral("notUpdated"), QJsonArray()}});
        }
        QMetaObject::invokeMethod(
            this, [this] { emit finished(ExitNoDevice); }, Qt::QueuedConnection);
        return true;
    }
    QVector<UnitInfo> infos;
    for (const auto &unit : mUnits)
        infos.append(unit->info);
    for (const auto &unit : mUnits)
        unit->serialShared = pathsWithSerial(infos, unit->info.serial).size() > 1;
    // Every unit gets the same images: their names, sizes and CRCs for the records are read once.
    mRecordImages = {updateRecordImage(UpdateRecord::Firmware::Cpu, imagePath(true)),
        updateRecordImage(UpdateRecord::Firmware::Fpga, imagePath(false))};
    for (const auto &unit : mUnits)
        prepare(*unit);
    const int running = runningCount();
    mErr << "Updating " << running << (running == 1 ? " Q-PIX" : " Q-PIXs") << " of " << mUnits.size() << "."
         << Qt::endl;
    if (mOptions.terminal && running > 0)
        mRedraw.start();
    maybeFinish();
    return true;
}

QString StationRun::label(const Unit &unit) const
{
    // Every line of the station starts with it: a unit must not redraw, clear or forge the others' lines.
    // A serial number that two units report tells neither apart: their paths do.
    if (unit.serialShared)
        return displayText(QStringLiteral("%1 (%2)").arg(unit.info.serial, unit.info.path));
    return displayText(unit.info.serial.isEmpty() ? unit.info.path : unit.info.serial);
}

QString StationRun::imagePath(bool cpu) const
{
    const QString &chosen = cpu ? mOptions.cpuImage : mOptions.fpgaImage;
    return chosen.isEmpty() ? QString::fromUtf8(builtInImagePath(cpu)) : chosen;
}

QString StationRun::downgradeReason(const UnitInfo &info) const
{
    const QStringList newer
        = newerInstalledFirmware(info.cpuMajor, info.cpuMinor, info.fpgaMajor, info.fpgaMinor);
    if (newer.isEmpty())
        return QString();
    return QStringLiteral(
        "not updated: it runs newer firmware (%1); --allow-older installs the older firmware")
        .arg(newer.join(QStringLiteral("; ")));
}

void StationRun::prepare(Unit &unit)
{
    const UnitInfo &info = unit.info;
    const bool builtIn = mOptions.cpuImage.isEmpty();
    unit.record.frontEnd = UpdateRecord::FrontEnd::Cli;
    unit.record.version = QCoreApplication::applicationVersion();
    unit.record.model = modelName(info.productId);
    unit.record.serial = info.serial;
    unit.record.path = info.path;
    unit.record.images = mRecordImages;
    unit.record.phases
        = {{UpdateRecord::Firmware::Cpu, UpdateRecord::PhaseResult::NotRun, UpdateFailure::None},
            {UpdateRecord::Firmware::Fpga, UpdateRecord::PhaseResult::NotRun, UpdateFailure::None}};

    if (!info.answered()) {
        if (info.problem == QLatin1String("in use")) {
            // Asked to update and refused without a report sent: the history keeps it, as for one Q-PIX.
            unit.record.phases[0].cause = UpdateFailure::InUse;
            unit.record.result = UpdateRecord::Result::Refused;
            unit.record.time = QDateTime::currentDateTimeUtc();
            appendUpdateRecord(unit.record);
            endUnit(unit, QStringLiteral("in use"), inUseAdviceText(info.holder));
        } else {
            endUnit(unit, info.problem, QStringLiteral("not updated: ") + info.problem);
        }
        return;
    }
    unit.record.before = {info.cpuVersion(), info.fpgaVersion()};
    const bool legacy = isLegacyCpuFirmware(info.cpuMajor, info.cpuMinor);
    if (builtIn && !mOptions.allowOlder) {
        const QString reason = downgradeReason(info);
        if (!reason.isEmpty()) {
            endUnit(unit, QStringLiteral("refused"), reason);
            return;
        }
    }
    if (builtIn && !mOptions.force && info.cpuVersion() == carriedVersionText(true)
        && info.fpgaVersion() == carriedVersionText(false)) {
        endUnit(unit, QStringLiteral("up to date"),
            QStringLiteral("already runs CPU %1 and FPGA %2").arg(info.cpuVersion(), info.fpgaVersion()));
        return;
    }
    if (!builtIn) {
        const QString problems
            = chosenImagesProblem(mOptions.cpuImage, mOptions.fpgaImage, legacy, QStringLiteral("; "));
        if (!problems.isEmpty()) {
            endUnit(unit, QStringLiteral("refused"), problems);
            return;
        }
    }

    unit.thread = std::make_unique<UpdateFPGAThread>();
    unit.thread->setChannel(DeviceChannel {unit.device.get(), &unit.report}, info.path);
    unit.thread->setLegacyErase(legacy);
    unit.session = std::make_unique<UpdateSession>(*unit.thread);
    // Each unit's line needs its percentage a few times a second, not a wake-up per page.
    unit.session->setProgressInBatches(true);
    UpdateSession::Context context;
    context.frontEnd = UpdateRecord::FrontEnd::Cli;
    context.programVersion = unit.record.version;
    context.model = unit.record.model;
    context.serial = info.serial;
    context.cpuVersion = info.cpuVersion();
    context.fpgaVersion = info.fpgaVersion();
    context.path = info.path;
    unit.session->setContext(context);
    Unit *target = &unit;
    connect(unit.session.get(), &UpdateSession::progress, this,
        [this, target](int value) { onProgress(*target, value); });
    connect(unit.session.get(), &UpdateSession::phaseComplete, this,
        [this, target](
            const QString &phase, ErrorCodes success) { onPhaseComplete(*target, phase, success); });
    connect(unit.session.get(), &UpdateSession::finished, this,
        [this, target](UpdateSession::Result result) { onFinished(*target, result); });
    unit.running = true;
    unit.phase = QStringLiteral("CPU");
    unit.phaseClock.start();
    unit.session->start(imagePath(true).toUtf8(), imagePath(false).toUtf8());
}

void StationRun::onProgress(Unit &unit, int percent)
{
    unit.percent = percent;
    if (mOptions.terminal)
        return;
    const int step = percent / 10;
    if (step > unit.lastStep && step > 0 && step < 10) {
        unit.lastStep = step;
        printLine(QStringLiteral("%1 %2 %3%").arg(label(unit), unit.phase).arg(step * 10));
    }
}

void StationRun::onPhaseComplete(Unit &unit, const QString &phase, ErrorCodes success)
{
    const int index = phase == QLatin1String("FPGA") ? 1 : 0;
    if (success == UpdateSucceeded) {
        unit.record.phases[index].result = UpdateRecord::PhaseResult::Succeeded;
        if (index == 0) {
            unit.phase = QStringLiteral("FPGA");
            unit.percent = 0;
            unit.lastStep = -1;
            unit.phaseClock.start();
        }
    }
}

void StationRun::onFinished(Unit &unit, UpdateSession::Result result)
{
    unit.running = false;
    // The session's own record, as the history has it.
    unit.record = unit.session->lastRecord();
    switch (result) {
    case UpdateSession::Result::Succeeded:
        endUnit(unit, QStringLiteral("succeeded"),
            QStringLiteral("Update Successful! Power-cycle it before using it."));
        break;
    case UpdateSession::Result::Failed: {
        unit.nextStep = unit.session->nextStep();
        const QString refusal = unit.session->stagingRefusal();
        endUnit(unit, QStringLiteral("failed"),
            (refusal.isEmpty()
                    ? QStringLiteral("ERROR: UPDATE FAILED! ") + failureText(unit.session->lastFailure())
                    : QStringLiteral("Invalid Firmware Image: ") + refusal)
                + QLatin1Char(' ') + unit.nextStep.sentence);
        break;
    }
    case UpdateSession::Result::Stopped:
        unit.nextStep = unit.session->nextStep();
        endUnit(unit, QStringLiteral("stopped"), failureText(UpdateFailure::Stopped));
        break;
    }
    maybeFinish();
}

void StationRun::endUnit(Unit &unit, const QString &result, const QString &message)
{
    unit.done = true;
    unit.running = false;
    unit.result = result;
    unit.message = message;
    if (unit.device && !unit.thread)
        unit.device->close();
    if (mOptions.json) {
        printJson(mOut, unitDocument(unit));
        mOut.flush();
    }
    printLine(QStringLiteral("%1: %2").arg(label(unit), message));
}

QJsonObject StationRun::unitDocument(const Unit &unit) const
{
    QJsonObject document = QJsonDocument::fromJson(toJsonLine(unit.record)).object();
    document.insert(QStringLiteral("path"), unit.info.path);
    document.insert(QStringLiteral("serial"), textOrNull(unit.info.serial));
    document.insert(QStringLiteral("result"), unit.result);
    document.insert(QStringLiteral("message"), textOrNull(unit.message));
    document.insert(QStringLiteral("nextStep"), textOrNull(unit.nextStep.step));
    document.insert(QStringLiteral("powerCycleNeeded"), unit.result == QLatin1String("succeeded"));
    if (!unit.info.answered()) {
        document.insert(QStringLiteral("before"),
            QJsonObject {{QStringLiteral("cpu"), QJsonValue()}, {QStringLiteral("fpga"), QJsonValue()}});
    }
    return document;
}

int StationRun::runningCount() const
{
    int count = 0;
    for (const auto &unit : mUnits)
        count += unit->running ? 1 : 0;
    return count;
}

void StationRun::printLine(const QString &line)
{
    if (mOptions.terminal && mDrawnLines > 0) {
        // Above the live lines, which are drawn again below it.
        mErr << QStringLiteral("\x1b[%1A\r\x1b[J").arg(mDrawnLines);
        mDrawnLines = 0;
    }
    mErr << line << Qt::endl;
    if (mOptions.terminal && runningCount() > 0)
        draw();
}

void StationRun::draw()
{
    if (!mOptions.terminal)
        return;
    if (mDrawnLines > 0)
        mErr << QStringLiteral("\x1b[%1A").arg(mDrawnLines);
    int lines = 0;
    for (const auto &unit : mUnits) {
        if (!unit->running)
            continue;
        QString line = QStringLiteral("%1  %2  %3%")
                           .arg(label(*unit).leftJustified(12), unit->phase.leftJustified(4))
                           .arg(unit->percent, 3);
        const qint64 elapsedMs = unit->phaseClock.elapsed();
        if (unit->percent > 0 && elapsedMs >= 1000) {
            const qint64 leftSeconds = elapsedMs * (100 - unit->percent) / unit->percent / 1000;
            line += QStringLiteral("  ") + ProgressLine::timeLeftText(leftSeconds);
        }
        mErr << "\r\x1b[K" << line << '\n';
        ++lines;
    }
    // Lines of units that ended since the last drawing are cleared.
    mErr << "\x1b[J";
    mErr.flush();
    mDrawnLines = lines;
}

void StationRun::maybeFinish()
{
    if (mFinished || runningCount() > 0)
        return;
    for (const auto &unit : mUnits) {
        if (!unit->done)
            return;
    }
    mFinished = true;
    mRedraw.stop();
    if (mDrawnLines > 0) {
        mErr << QStringLiteral("\x1b[%1A\r\x1b[J").arg(mDrawnLines);
        mDrawnLines = 0;
    }
    // Units that came during the run were left alone; the station should know of them.
    QStringList appeared;
    for (const WinHID::DeviceInfo &info : listedUnits()) {
        if (!mStartPaths.contains(info.path))
            appeared << info.path;
    }
    QJsonArray failed;
    QJsonArray notUpdated;
    QStringList failedNames;
    int succeeded = 0;
    for (const auto &unit : mUnits) {
        if (unit->result == QLatin1String("succeeded")) {
            ++succeeded;
        } else if (unit->result != QLatin1String("up to date")) {
            failed.append(QJsonObject {{QStringLiteral("path"), unit->info.path},
                {QStringLiteral("serial"), textOrNull(unit->info.serial)},
                {QStringLiteral("result"), unit->result}});
            failedNames << QStringLiteral("%1 (%2)").arg(label(*unit), unit->result);
        }
    }
    for (const QString &path : appeared)
        notUpdated.append(path);
    const bool allGood = failed.isEmpty();
    mErr << succeeded << " of " << mUnits.size() << " updated";
    if (!failed.isEmpty())
        mErr << "; not updated: " << failedNames.join(QStringLiteral(", "));
    mErr << '.' << Qt::endl;
    if (!appeared.isEmpty())
        mErr << "Plugged in during the run and not touched: "
             << displayText(appeared.join(QStringLiteral(", "))) << Qt::endl;
    int exitCode = allGood ? int(ExitOk) : int(ExitSomeFailed);
    if (mInterruptExitCode != 0)
        exitCode = mInterruptExitCode;
    if (mOptions.json) {
        printJson(mOut,
            QJsonObject {
                {QStringLiteral("result"), allGood ? QStringLiteral("succeeded") : QStringLiteral("failed")},
                {QStringLiteral("units"), int(mUnits.size())}, {QStringLiteral("succeeded"), succeeded},
                {QStringLiteral("failed"), failed}, {QStringLiteral("notUpdated"), notUpdated}});
    }
    emit finished(exitCode);
}

void StationRun::interrupt(int signalNumber)
{
    const int running = runningCount();
    if (running == 0) {
        mErr << "Interrupted." << Qt::endl;
        mInterruptExitCode = 128 + signalNumber;
        if (!mFinished) {
            mFinished = true;
            emit finished(mInterruptExitCode);
        }
        return;
    }
    if (signalNumber == SIGINT
        && (!mFirstInterrupt.isValid() || mFirstInterrupt.hasExpired(SecondInterruptMs))) {
        mFirstInterrupt.start();
        printLine(
            QStringLiteral("\n%1 being written. Stopping now leaves %2 without working firmware until the "
                           "update is run again.\nPress Ctrl-C again within 10 seconds to stop; otherwise "
                           "the updates go on.")
                .arg(running == 1 ? QStringLiteral("1 Q-PIX is")
                                  : QStringLiteral("%1 Q-PIXs are").arg(running),
                    running == 1 ? QStringLiteral("it") : QStringLiteral("them")));
        return;
    }
    mInterruptExitCode = 128 + signalNumber;
    printLine(QStringLiteral(
        "Stopping %1 %2. Keep them plugged in and run the update again (qpix-cli update --all --force).")
                  .arg(running)
                  .arg(running == 1 ? QStringLiteral("update") : QStringLiteral("updates")));
    for (const auto &unit : mUnits) {
        if (unit->running && unit->session)
            unit->session->stop();
    }
}
