/*
 * Updates the attached HDMI and SDI units side by side and reports each one as it ends. start()
 * probes the units, then prepare() either ends a unit at once or hands it to startUnit(), whose
 * session signals come back through onProgress(), onPhaseComplete() and onFinished(). Outcomes go
 * through endUnit(), and maybeFinish() sums up once no unit runs and none is left undone. Text for
 * people goes to mErr, where the live table and the single lines share mDrawnLines; JSON goes to
 * mOut. The signal handlers hold raw pointers to the units, so mUnits must keep them while the
 * station lives.
 */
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
#include "sharedimages.h"
#include "unitfinder.h"
#include "updatefpgathread.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// A terminal is redrawn at most this often, whatever the number of units.
constexpr int RedrawMs = 200;

// A default QJsonValue is null, so a reader can tell a missing serial number or message from real
// text.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// Any phase other than FpgaPhase reads as CPU, so a row already has a phase name before the FPGA
// phase begins.
QString phaseText(UpdateSession::Phase phase)
{
    return phase == UpdateSession::FpgaPhase ? QStringLiteral("FPGA") : QStringLiteral("CPU");
}
} // namespace

// Both streams are kept by reference and must outlive the station. The timer is only set up here;
// start() runs it, and only on a terminal with a unit running.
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
    for (const auto &unit : mUnits)
        unit->session->thread().stop();
    for (const auto &unit : mUnits)
        unit->session->thread().wait();
}

// False is returned for one case only, a single image without its partner. Finding no unit still
// returns true, because that result travels through finished() like any other.
bool StationRun::start()
{
    // Comparing the two emptiness tests catches exactly one missing image: with --cpu alone it is
    // false != true, which refuses; both given or both missing compare equal and pass.
    if (mOptions.cpuImage.isEmpty() != mOptions.fpgaImage.isEmpty()) {
        mErr << "Give both --cpu and --fpga, or neither for the built-in images." << Qt::endl;
        return false;
    }
    // Many units at once: a spin to end each pause on time would cost every page as much CPU as its wake-up.
    setPrecisePauses(false);
    const QVector<WinHID::DeviceInfo> listed = listedUnits();
    for (const WinHID::DeviceInfo &info : listed) {
        // The path is noted before the type filter below, so a device of another type that was
        // there from the start is not reported by maybeFinish() as plugged in during the run.
        mStartPaths << info.path;
        if (info.productId != ModuleTypeHdmi && info.productId != ModuleTypeSdi)
            continue;
        auto unit = std::make_unique<Unit>();
        unit->session = std::make_unique<UnitSession>(info.path, info.productId);
        unit->session->probe(true);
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
        // Queued, so finished() comes from the event loop after start() has returned. With this as
        // the context, the call is dropped if the station is destroyed first.
        QMetaObject::invokeMethod(
            this, [this] { emit finished(ExitNoDevice); }, Qt::QueuedConnection);
        return true;
    }
    // This needs the reports of all units, so it follows the probing loop, and it precedes
    // prepare(), whose messages use label(). The count includes the unit itself, hence more than
    // 1: serials A, A and B count 2, 2 and 1, so only the first two are shared. A unit with an
    // empty serial counts 0.
    for (const auto &unit : mUnits) {
        unit->serialShared = std::count_if(mUnits.cbegin(), mUnits.cend(), [&](const auto &other) {
            return unit->session->answered() && other->session->answered()
                && !unit->session->report().serial.isEmpty()
                && other->session->report().serial == unit->session->report().serial;
        }) > 1;
    }
    // Every unit gets the same images: their names, sizes and CRCs for the records are read once.
    mImages = UpdateImages::chosen(mOptions.cpuImage, mOptions.fpgaImage);
    mSharedImages = std::make_shared<SharedImages>();
    mRecordImages = {updateRecordImage(UpdateRecord::Firmware::Cpu, mImages.path(true)),
        updateRecordImage(UpdateRecord::Firmware::Fpga, mImages.path(false))};
    for (const auto &unit : mUnits)
        prepare(*unit);
    // Counted after prepare(), so units that ended there are left out: with five units of which
    // two are up to date, the line reads "Updating 3 Q-PIXs of 5."
    const int running = runningCount();
    mErr << "Updating " << running << (running == 1 ? " Q-PIX" : " Q-PIXs") << " of " << mUnits.size() << "."
         << Qt::endl;
    if (mOptions.terminal && running > 0)
        mRedraw.start();
    // When no unit had to be started, no session signal will come to end the station, so it is
    // ended here. finished() is then emitted before start() returns, and must be connected by
    // then.
    maybeFinish();
    return true;
}

QString StationRun::label(const Unit &unit) const
{
    // Every line of the station starts with it: a unit must not redraw, clear or forge the others' lines.
    // A serial number that two units report tells neither apart: their paths do.
    const QString &path = unit.session->path();
    const QString &serial = unit.session->report().serial;
    if (unit.serialShared)
        return displayText(QStringLiteral("%1 (%2)").arg(serial, path));
    return displayText(serial.isEmpty() ? path : serial);
}

// Leaves the unit either done or started. The planned record is set first because endUnit() may
// print it as JSON straight away; a unit that runs has it replaced in onFinished().
void StationRun::prepare(Unit &unit)
{
    UnitSession &session = *unit.session;
    unit.record = session.plannedRecord(UpdateRecord::FrontEnd::Cli, mRecordImages);
    if (!session.answered()) {
        if (session.probeFailure() == ProbeFailure::InUse) {
            // Asked to update and refused without a report sent: the history keeps it, as for one Q-PIX.
            unit.record = session.refusal(UpdateFailure::InUse, UpdateRecord::FrontEnd::Cli, mRecordImages);
            appendUpdateRecord(unit.record);
            endUnit(unit, QStringLiteral("in use"), inUseAdviceText(session.failureDetail()));
        } else {
            const QString word = probeFailureWord(session.probeFailure());
            endUnit(unit, word, QStringLiteral("not updated: ") + word);
        }
        return;
    }
    // When refused() returns true it has already ended the unit, so nothing more is done with it
    // here.
    if (!refused(unit))
        startUnit(unit);
}

// Does more than test: each verdict other than Proceed also ends the unit with its message. The
// result word matters later, since maybeFinish() counts "refused" as a failure but not "up to
// date".
bool StationRun::refused(Unit &unit)
{
    const UnitReport &report = unit.session->report();
    const UpdateVerdict verdict = unit.session->verdict(mImages, {mOptions.force, mOptions.allowOlder});
    switch (verdict.kind) {
    case UpdateVerdict::Kind::Proceed:
        return false;
    case UpdateVerdict::Kind::InstalledNewer:
        endUnit(unit, QStringLiteral("refused"),
            QStringLiteral(
                "not updated: it runs newer firmware (%1); --allow-older installs the older firmware")
                .arg(verdict.reasons.join(QStringLiteral("; "))));
        break;
    case UpdateVerdict::Kind::SameVersions:
        endUnit(unit, QStringLiteral("up to date"),
            QStringLiteral("already runs CPU %1 and FPGA %2").arg(report.cpuVersion(), report.fpgaVersion()));
        break;
    case UpdateVerdict::Kind::ImageRefused:
        endUnit(unit, QStringLiteral("refused"), verdict.reasons.join(QStringLiteral("; ")));
        break;
    }
    return true;
}

void StationRun::startUnit(Unit &unit)
{
    UpdateSession &session = unit.session->session();
    unit.session->shareImages(mSharedImages);
    // Each unit's line needs its percentage a few times a second, not a wake-up per page.
    session.setProgressInBatches(true);
    // The handlers capture this pointer by value. It stays good because each Unit is its own heap
    // object, whose address does not change when the vector moves its elements.
    Unit *target = &unit;
    connect(
        &session, &UpdateSession::progress, this, [this, target](int value) { onProgress(*target, value); });
    connect(&session, &UpdateSession::phaseComplete, this,
        [this, target](
            const QString &phase, ErrorCodes success) { onPhaseComplete(*target, phase, success); });
    connect(&session, &UpdateSession::finished, this,
        [this, target](UpdateSession::Result result) { onFinished(*target, result); });
    // The flags are set before the session starts; set afterwards, they could mark a unit as
    // running again that had already finished. started also tells endUnit() not to close the
    // session.
    unit.running = true;
    unit.started = true;
    unit.phaseClock.start();
    unit.session->start(mImages, UpdateRecord::FrontEnd::Cli);
}

void StationRun::onProgress(Unit &unit, int percent)
{
    unit.percent = percent;
    if (mOptions.terminal)
        return;
    // Whole tenths, each printed once: 37 gives step 3 and prints 30%, then 39 prints nothing. A
    // jump from 18 to 42 prints only 40%. Steps 0 and 10 are left out, as the start and the end
    // have their own lines.
    const int step = percent / 10;
    if (step > unit.lastStep && step > 0 && step < 10) {
        unit.lastStep = step;
        printLine(QStringLiteral("%1 %2 %3%")
                      .arg(label(unit), phaseText(unit.session->session().phase()))
                      .arg(step * 10));
    }
}

void StationRun::onPhaseComplete(Unit &unit, const QString &phase, ErrorCodes success)
{
    // A CPU success moves the session on to the FPGA phase.
    if (success == UpdateSucceeded && phase == QLatin1String("CPU")) {
        // The FPGA phase counts from 0 again. If lastStep stayed at 9 from the CPU phase, no FPGA
        // step could exceed it and none would be printed; an old clock would spoil the time left.
        unit.percent = 0;
        unit.lastStep = -1;
        unit.phaseClock.start();
    }
}

void StationRun::onFinished(Unit &unit, UpdateSession::Result result)
{
    // Cleared before endUnit(), whose printLine() redraws the table from the units still running.
    unit.running = false;
    // The session's own record, as the history has it.
    unit.record = unit.session->record();
    switch (result) {
    case UpdateSession::Result::Succeeded:
        endUnit(unit, QStringLiteral("succeeded"),
            QStringLiteral("Update Successful! Power-cycle it before using it."));
        break;
    case UpdateSession::Result::Failed: {
        const UpdateSession &session = unit.session->session();
        unit.nextStep = session.nextStep();
        // A staging refusal says what is wrong with the image, so it takes the place of the
        // general failure text. The sentence on what to do next follows in both cases.
        const QString refusal = session.stagingRefusal();
        endUnit(unit, QStringLiteral("failed"),
            (refusal.isEmpty() ? QStringLiteral("ERROR: UPDATE FAILED! ") + failureText(session.lastFailure())
                               : QStringLiteral("Invalid Firmware Image: ") + refusal)
                + QLatin1Char(' ') + unit.nextStep.sentence);
        break;
    }
    case UpdateSession::Result::Stopped:
        // Only the JSON document carries this step; the message of a stopped unit does not include
        // its sentence.
        unit.nextStep = unit.session->session().nextStep();
        endUnit(unit, QStringLiteral("stopped"), failureText(UpdateFailure::Stopped));
        break;
    }
    // Comes after endUnit(), so the last unit's own line stands before the summary.
    maybeFinish();
}

// The one place where a unit becomes done. The unit's record, nextStep and running state must be
// settled before the call, because the JSON line is built from them here.
void StationRun::endUnit(Unit &unit, const QString &result, const QString &message)
{
    unit.done = true;
    unit.running = false;
    unit.result = result;
    unit.message = message;
    // A unit left alone is let go at once; one that ran keeps its handle until the station ends.
    if (!unit.started)
        unit.session->close();
    if (mOptions.json) {
        printJson(mOut, unitDocument(unit));
        // Flushed for each unit, so a program reading a pipe gets the result when the unit ends,
        // not when the buffer fills.
        mOut.flush();
    }
    printLine(QStringLiteral("%1: %2").arg(label(unit), message));
}

QJsonObject StationRun::unitDocument(const Unit &unit) const
{
    // Starts from the record in its stored form; insert() replaces a key that is already there, so
    // the values below win over the record's own.
    QJsonObject document = QJsonDocument::fromJson(toJsonLine(unit.record)).object();
    document.insert(QStringLiteral("path"), unit.session->path());
    document.insert(QStringLiteral("serial"), textOrNull(unit.session->report().serial));
    document.insert(QStringLiteral("result"), unit.result);
    document.insert(QStringLiteral("message"), textOrNull(unit.message));
    document.insert(QStringLiteral("nextStep"), textOrNull(unit.nextStep.step));
    document.insert(QStringLiteral("powerCycleNeeded"), unit.result == QLatin1String("succeeded"));
    // Nothing was read from a unit that did not answer, so its earlier versions are given as null.
    if (!unit.session->answered()) {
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
    // Moves up over the drawn rows and clears to the end of the screen: with three rows, ESC[3A,
    // then ESC[J. The count must go back to 0, or the next draw() would move up over the line
    // printed here.
    if (mOptions.terminal && mDrawnLines > 0) {
        // Above the live lines, which are drawn again below it.
        mErr << QStringLiteral("\x1b[%1A\r\x1b[J").arg(mDrawnLines);
        mDrawnLines = 0;
    }
    mErr << line << Qt::endl;
    if (mOptions.terminal && runningCount() > 0)
        draw();
}

// Relies on the cursor standing just below the last row, where the previous drawing left it.
// Anything else written to mErr while rows are up must go through printLine(), or the move up
// lands on the wrong line.
void StationRun::draw()
{
    if (!mOptions.terminal)
        return;
    // Skipped at 0 because terminals take a count of 0 as 1 and would move up a line anyway.
    if (mDrawnLines > 0)
        mErr << QStringLiteral("\x1b[%1A").arg(mDrawnLines);
    int lines = 0;
    for (const auto &unit : mUnits) {
        if (!unit->running)
            continue;
        QString line = QStringLiteral("%1  %2  %3%")
                           .arg(label(*unit).leftJustified(12),
                               phaseText(unit->session->session().phase()).leftJustified(4))
                           .arg(unit->percent, 3);
        const qint64 elapsedMs = unit->phaseClock.elapsed();
        // Assumes the phase goes on at its average pace: 25% after 30000 ms gives 30000 * 75 / 25
        // / 1000 = 90 seconds. The test keeps out a division by zero and guesses from the first
        // second.
        if (unit->percent > 0 && elapsedMs >= 1000) {
            const qint64 leftSeconds = elapsedMs * (100 - unit->percent) / unit->percent / 1000;
            line += QStringLiteral("  ") + ProgressLine::timeLeftText(leftSeconds);
        }
        // The rest of the line is erased first, or the tail of a longer earlier row would remain
        // visible.
        mErr << "\r\x1b[K" << line << '\n';
        ++lines;
    }
    // Lines of units that ended since the last drawing are cleared.
    mErr << "\x1b[J";
    mErr.flush();
    mDrawnLines = lines;
}

// Safe to call after any change: it does nothing while a unit runs or is not yet done, and
// mFinished lets the summary out once.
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
    // Compared by path alone, so a unit that was unplugged and came back under another path is
    // listed as new.
    for (const WinHID::DeviceInfo &info : listedUnits()) {
        if (!mStartPaths.contains(info.path))
            appeared << info.path;
    }
    QJsonArray failed;
    QJsonArray notUpdated;
    QStringList failedNames;
    int succeeded = 0;
    for (const auto &unit : mUnits) {
        // Three groups: with three units succeeded, one up to date and one refused, the line says
        // "3 of 5 updated" and names only the refused one, and the exit code is ExitSomeFailed.
        // Units that appeared later do not count as failures.
        if (unit->result == QLatin1String("succeeded")) {
            ++succeeded;
        } else if (unit->result != QLatin1String("up to date")) {
            failed.append(QJsonObject {{QStringLiteral("path"), unit->session->path()},
                {QStringLiteral("serial"), textOrNull(unit->session->report().serial)},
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
    // An exit code from the interrupts goes before the one from the results, while the JSON
    // summary still tells how the units fared.
    if (mInterrupts.exitCode() != 0)
        exitCode = mInterrupts.exitCode();
    if (mOptions.json) {
        printJson(mOut,
            QJsonObject {
                {QStringLiteral("result"), allGood ? QStringLiteral("succeeded") : QStringLiteral("failed")},
                {QStringLiteral("units"), int(mUnits.size())}, {QStringLiteral("succeeded"), succeeded},
                {QStringLiteral("failed"), failed}, {QStringLiteral("notUpdated"), notUpdated}});
    }
    emit finished(exitCode);
}

// The gate judges by the signal and by whether anything runs. End finishes at once without a
// summary, Warn only prints and lets the updates go on, and the remaining case stops the running
// units.
void StationRun::interrupt(int signalNumber)
{
    const int running = runningCount();
    const InterruptGate::Action action = mInterrupts.judge(signalNumber, running > 0);
    if (action == InterruptGate::Action::End) {
        mErr << "Interrupted." << Qt::endl;
        // Keeps finished() from being emitted again after maybeFinish() has already done so.
        if (!mFinished) {
            mFinished = true;
            emit finished(mInterrupts.exitCode());
        }
        return;
    }
    if (action == InterruptGate::Action::Warn) {
        printLine(
            QStringLiteral("\n%1 being written. Stopping now leaves %2 without working firmware until the "
                           "update is run again.\nPress Ctrl-C again within 10 seconds to stop; otherwise "
                           "the updates go on.")
                .arg(running == 1 ? QStringLiteral("1 Q-PIX is")
                                  : QStringLiteral("%1 Q-PIXs are").arg(running),
                    running == 1 ? QStringLiteral("it") : QStringLiteral("them")));
        return;
    }
    printLine(QStringLiteral(
        "Stopping %1 %2. Keep them plugged in and run the update again (qpix-cli update --all --force).")
                  .arg(running)
                  .arg(running == 1 ? QStringLiteral("update") : QStringLiteral("updates")));
    // Only asks the sessions to stop. Each reports back through onFinished(), and the last one
    // brings the summary and the exit code through maybeFinish().
    for (const auto &unit : mUnits) {
        if (unit->running)
            unit->session->stop();
    }
}
