/*
 * Runs a production line until it is interrupted. start() opens the serial number ledger if one is
 * wanted, builds the ProductionLine and lets the bus watch feed it; from then on signals drive
 * everything. The slots for a unit's progress turn its state into plain lines, a redrawn table and
 * JSON documents, with text for people on mErr and JSON on mOut. interrupt() counts the signals,
 * and once there has been one, maybeFinish() waits for the last running unit before it emits
 * finished with the exit status.
 */
#include "stationline.h"

#include "cliexitcode.h"
#include "clioutput.h"
#include "displaytext.h"
#include "pacing.h"

#include <QJsonDocument>

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

namespace {

// Percentages and times in the table move with this timer; a unit's change signal does not redraw
// it.
constexpr int RedrawMs = 200;

// An absent text becomes null, so its key stays in the document and a reader need not test for a
// missing one.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// Meant for ended units: a state not named here, a running one included, comes out as "failed".
// The words are also the result in the JSON documents, so rewording one changes what scripts read.
QString resultWord(LineUnit::State state)
{
    switch (state) {
    case LineUnit::State::Done:
        return QStringLiteral("done");
    case LineUnit::State::UpToDate:
        return QStringLiteral("up to date");
    case LineUnit::State::Stopped:
        return QStringLiteral("stopped");
    default:
        return QStringLiteral("failed");
    }
}

// Minutes are not folded into hours: 3,725,000 ms is 3725 s and gives 62:05.
QString clockText(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Asked again for each drawing, so the table follows a resized window. A failed call, or a width
// of 20 columns or less, gives 100.
int terminalColumns()
{
    winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
        return size.ws_col;
    return 100;
}

// The serial number a row shows: the one given, the one being given, or the one the unit came with.
QString shownSerial(const LineUnit &unit)
{
    if (!unit.serialAfter().isEmpty())
        return unit.serialAfter();
    if (!unit.ledgerSerial().isEmpty())
        return unit.ledgerSerial();
    return unit.serialBefore();
}

// The state in words; ended units with a mark as well, so that done and failed differ without colour.
QString stateText(const LineUnit &unit)
{
    // There is no default case, so that a compiler can warn when a state is added to the enum but
    // not here.
    switch (unit.state()) {
    case LineUnit::State::Loading:
        return QStringLiteral("loading CPU firmware %1%").arg(unit.percent());
    case LineUnit::State::Waiting:
        return QStringLiteral("waiting for the Q-PIX");
    case LineUnit::State::Probing:
        return QStringLiteral("reading");
    case LineUnit::State::Updating:
        return QStringLiteral("%1 %2%").arg(unit.phaseName()).arg(unit.percent());
    case LineUnit::State::Serial:
        return QStringLiteral("serial %1").arg(unit.ledgerSerial());
    case LineUnit::State::Done:
    case LineUnit::State::UpToDate:
        return QStringLiteral("OK ") + resultWord(unit.state());
    case LineUnit::State::Failed:
    case LineUnit::State::Stopped:
        break;
    }
    return QStringLiteral("!! %1: %2").arg(resultWord(unit.state()), unit.cause());
}

// A cause as the start of a line's text: one full stop at its end.
QString sentence(const QString &text)
{
    return text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
}

} // namespace

StationLine::StationLine(const Options &options, QTextStream &out, QTextStream &err, QObject *parent)
    : QObject(parent)
    , mOptions(options)
    , mOut(out)
    , mErr(err)
{
    mRedraw.setInterval(RedrawMs);
    connect(&mRedraw, &QTimer::timeout, this, &StationLine::draw);
    mWatch.setPauseMs(options.watchPauseMs);
}

// The watch thread's signal goes to mLine, so the thread is stopped and waited for before the line
// is destroyed. The explicit reset makes the line go while mLedger, which it may point to, still
// exists.
StationLine::~StationLine()
{
    mWatch.stop();
    mWatch.wait();
    mLine.reset();
}

// Whatever can fail comes before the line is built. After false, mLine is still null, nothing
// watches the bus and mStartFailure holds the exit status.
bool StationLine::start()
{
    SerialLedger *ledger = nullptr;
    if (!mOptions.serials.isEmpty()) {
        const std::optional<SerialRange> range = SerialRange::parse(mOptions.serials);
        if (!range) {
            mErr << "--serials takes a range of serial numbers such as K1000000-K1099999, the first not "
                    "above the last."
                 << Qt::endl;
            mStartFailure = ExitUsage;
            return false;
        }
        const QString path
            = mOptions.ledgerPath.isEmpty() ? SerialLedger::defaultPath() : mOptions.ledgerPath;
        QString detail;
        if (mLedger.open(path, *range, &detail) != SerialLedger::OpenFailure::None) {
            mErr << "The serial number ledger " << displayText(path) << " cannot be used: " << displayText(detail)
                 << Qt::endl;
            mStartFailure = ExitLedger;
            return false;
        }
        ledger = &mLedger;
        mErr << "Serial numbers from " << range->text() << ", " << mLedger.remaining() << " left, ledger "
             << displayText(path) << "." << Qt::endl;
    }
    // Many units at once: a spin to end each pause on time would cost every page as much CPU as its wake-up.
    setPrecisePauses(false);
    mLine = std::make_unique<ProductionLine>(mOptions.plan, ledger);
    connect(mLine.get(), &ProductionLine::unitTaken, this, &StationLine::onTaken);
    connect(mLine.get(), &ProductionLine::unitChanged, this, &StationLine::onChanged);
    connect(mLine.get(), &ProductionLine::unitEnded, this, &StationLine::onEnded);
    connect(mLine.get(), &ProductionLine::unitFreed, this, &StationLine::onFreed);
    connect(&mWatch, &BusWatchThread::seen, mLine.get(), &ProductionLine::busSeen);
    mErr << "Station ready: plug in Q-PIXs and blank boards; take each off when it shows done. Ctrl-C stops."
         << Qt::endl;
    // Started after the connections are made, so that the first report of the bus already reaches
    // the line and its units' signals reach the slots here.
    mWatch.start();
    if (mOptions.terminal) {
        mRedraw.start();
        draw();
    }
    return true;
}

void StationLine::onTaken(LineUnit *unit)
{
    // Its first step's line tells that it came.
    mToldState.insert(unit, -1);
}

void StationLine::onChanged(LineUnit *unit)
{
    // On a terminal the table shows the change, and an ended unit gets its line from onEnded.
    if (mOptions.terminal || unit->hasEnded())
        return;
    // One line per step, and per phase of an update; percentages only on a terminal.
    const int told = int(unit->state()) * 2 + (unit->phaseName() == QLatin1String("FPGA") ? 1 : 0);
    // Doubling the state leaves room for the phase: a state of value 3 gives 6, or 7 during the
    // FPGA phase. A new percentage leaves the number as it was, so nothing is printed for it.
    if (mToldState.value(unit, -1) == told)
        return;
    mToldState.insert(unit, told);
    const QString port = displayText(unit->port());
    const QString serial = displayText(shownSerial(*unit));
    switch (unit->state()) {
    case LineUnit::State::Loading:
        printLine(port + QStringLiteral(": boot loader, loading the CPU firmware"));
        break;
    case LineUnit::State::Waiting:
        printLine(port + QStringLiteral(": CPU firmware started, waiting for the Q-PIX"));
        break;
    case LineUnit::State::Probing:
        printLine(port + QStringLiteral(": Q-PIX at ") + displayText(unit->path()));
        break;
    case LineUnit::State::Updating:
        printLine(QStringLiteral("%1: %2 updating %3").arg(port, serial, unit->phaseName()));
        break;
    case LineUnit::State::Serial:
        printLine(QStringLiteral("%1: giving serial number %2").arg(port, unit->ledgerSerial()));
        break;
    default:
        break;
    }
}

void StationLine::onEnded(LineUnit *unit)
{
    const QString port = displayText(unit->port());
    const QString serial = displayText(shownSerial(*unit));
    // The arg() with several texts fills all places in one pass, so a "%1" inside a cause or a
    // serial number is not taken for a place to fill.
    QString line;
    if (unit->state() == LineUnit::State::Done || unit->state() == LineUnit::State::UpToDate)
        line = QStringLiteral("%1: %2 %3").arg(port, resultWord(unit->state()), serial);
    else
        line = QStringLiteral("%1: %2: %3 %4")
                   .arg(port, resultWord(unit->state()), sentence(displayText(unit->cause())),
                       unit->nextStep().sentence);
    // On a terminal the table shows the ends; a failure's whole text goes above it as well.
    if (!mOptions.terminal || !unit->succeeded())
        printLine(line.trimmed());
    if (mOptions.json) {
        printJson(mOut, unitDocument(*unit));
        // Flushed for each unit, so a program reading the pipe gets the document when the unit
        // ends and not when the buffer is full.
        mOut.flush();
    }
    // Comes last, so that the summary follows the document of the last unit.
    maybeFinish();
}

void StationLine::onFreed(LineUnit *unit)
{
    // Entries are keyed by the unit's pointer and go when the unit does; otherwise the map could
    // keep growing while the station runs.
    mToldState.remove(unit);
    if (!mOptions.terminal)
        printLine(displayText(unit->port()) + QStringLiteral(": unplugged"));
}

QJsonObject StationLine::unitDocument(const LineUnit &unit) const
{
    // Going through the record's JSON line gives this document the same keys as toJsonLine(). An
    // insert below replaces a key of the same name.
    QJsonObject document = QJsonDocument::fromJson(toJsonLine(unit.record())).object();
    document.insert(QStringLiteral("port"), unit.port());
    document.insert(QStringLiteral("path"), textOrNull(unit.path()));
    document.insert(QStringLiteral("bootLoader"), unit.arrivedAsBootLoader());
    document.insert(QStringLiteral("result"), resultWord(unit.state()));
    document.insert(QStringLiteral("serialBefore"), textOrNull(unit.serialBefore()));
    document.insert(QStringLiteral("serialAfter"), textOrNull(unit.serialAfter()));
    document.insert(QStringLiteral("ledger"),
        unit.ledgerSerial().isEmpty()
            ? QJsonValue()
            : QJsonValue(QJsonObject {{QStringLiteral("serial"), unit.ledgerSerial()},
                {QStringLiteral("state"), unit.ledgerState()}}));
    document.insert(QStringLiteral("cause"), textOrNull(unit.cause()));
    document.insert(QStringLiteral("message"), textOrNull(unit.nextStep().sentence));
    document.insert(QStringLiteral("nextStep"), textOrNull(unit.nextStep().step));
    document.insert(QStringLiteral("powerCycleNeeded"), unit.state() == LineUnit::State::Done);
    return document;
}

// The widths 14, 12 and 6 have to match the heading in draw(). Justifying pads but does not cut,
// so a longer port shifts the rest of its own row.
QString StationLine::row(const LineUnit &unit) const
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(displayText(unit.port()).leftJustified(14), displayText(shownSerial(unit)).leftJustified(12),
            clockText(unit.elapsedMs()).rightJustified(6), displayText(stateText(unit)));
}

QString StationLine::totalsLine() const
{
    const ProductionLine::Totals &totals = mLine->totals();
    return QStringLiteral("Done %1   Up to date %2   Failed %3   Units an hour %4%5")
        .arg(totals.done)
        .arg(totals.upToDate)
        .arg(totals.failed)
        .arg(mLine->unitsPerHour(), 0, 'f', 1)
        .arg(mLine->taking() ? QString() : QStringLiteral("   (taking no new units)"));
}

// Relies on the cursor standing just below the table, so messages have to go through printLine()
// while the table is up. Resetting the count makes the next drawing start at the cursor instead of
// moving up.
void StationLine::clearTable()
{
    if (mDrawnLines > 0)
        mErr << QStringLiteral("\x1b[%1A\r\x1b[J").arg(mDrawnLines);
    mDrawnLines = 0;
}

void StationLine::draw()
{
    if (!mOptions.terminal || !mLine)
        return;
    const int width = terminalColumns() - 1;
    QStringList lines {
        QStringLiteral("%1 %2 %3 %4")
            .arg(QStringLiteral("PORT").leftJustified(14), QStringLiteral("SERIAL").leftJustified(12),
                QStringLiteral("TIME").rightJustified(6), QStringLiteral("STATE"))};
    for (const auto &slot : mLine->units())
        lines << row(*slot.second);
    lines << totalsLine();
    if (mDrawnLines > 0)
        mErr << QStringLiteral("\x1b[%1A").arg(mDrawnLines);
    for (int i = 0; i < lines.size(); ++i) {
        // A row that wrapped would move every line below it: each is cut to the terminal's width.
        const QString text = lines.at(i).left(width);
        const LineUnit *unit = nullptr;
        if (i > 0 && i < lines.size() - 1)
            unit = std::next(mLine->units().cbegin(), i - 1)->second.get();
        // Added after the cut to the width, so the colour codes neither count as columns nor get
        // cut in half.
        const char *colour = !unit || !unit->hasEnded() ? "" : unit->succeeded() ? "\x1b[32m" : "\x1b[31m";
        mErr << "\r\x1b[K" << colour << text << (*colour ? "\x1b[0m" : "") << '\n';
    }
    // Removes what a longer table left below: going from seven lines to five, two old ones would
    // otherwise stay.
    mErr << "\x1b[J";
    mErr.flush();
    mDrawnLines = lines.size();
}

void StationLine::printLine(const QString &line)
{
    if (mOptions.terminal)
        clearTable();
    mErr << line << Qt::endl;
    // Once finished, the last table stays as it is: mDrawnLines is 0 by then, so clearTable() does
    // not touch it, and no second one is drawn.
    if (mOptions.terminal && !mFinished)
        draw();
}

// Only a first Ctrl-C with units running lets them finish. A later signal, or a first SIGTERM or
// SIGHUP, stops them too. Unlike InterruptGate this has no time limit: the second Ctrl-C counts
// whenever it comes.
void StationLine::interrupt(int signalNumber)
{
    if (mFinished || !mLine)
        return;
    ++mInterrupts;
    const int running = mLine->runningCount();
    if (mInterrupts == 1 && signalNumber == SIGINT && running > 0) {
        mLine->stopTaking();
        printLine(QStringLiteral("Taking no new units; %1 being written. Press Ctrl-C again to stop %2 "
                                 "between two reports.")
                      .arg(running == 1 ? QStringLiteral("1 Q-PIX is")
                                        : QStringLiteral("%1 Q-PIXs are").arg(running),
                          running == 1 ? QStringLiteral("it") : QStringLiteral("them")));
        return;
    }
    mLine->stopTaking();
    if (running > 0) {
        // Set only when running units are cut short, such as 130 for Ctrl-C; an idle station ends
        // with the status of its totals. It comes before stopAll(), because a unit ending inside
        // that call would lead through onEnded to maybeFinish, which reads it.
        mForcedExit = 128 + signalNumber;
        printLine(QStringLiteral("Stopping %1. Keep %2 plugged in: each one's line says what to do next.")
                      .arg(running == 1 ? QStringLiteral("1 unit") : QStringLiteral("%1 units").arg(running),
                          running == 1 ? QStringLiteral("it") : QStringLiteral("them")));
        mLine->stopAll();
    }
    // Ends an idle station, for which no unit's end would do it. With units still running this
    // returns at once, and onEnded calls it again.
    maybeFinish();
}

void StationLine::maybeFinish()
{
    // Without the test for an interruption, the station would end as soon as its first units were
    // done. mFinished makes sure that finished is emitted once.
    if (mFinished || mInterrupts == 0 || mLine->runningCount() > 0)
        return;
    mFinished = true;
    mRedraw.stop();
    mWatch.stop();
    if (mOptions.terminal) {
        draw();
        // Forgetting the drawn lines leaves the final table on the screen, and later text goes
        // below it.
        mDrawnLines = 0;
    }
    const ProductionLine::Totals &totals = mLine->totals();
    const bool allGood = totals.failed == 0;
    if (!mOptions.terminal)
        mErr << totalsLine() << Qt::endl;
    if (mOptions.json) {
        // The summary key tells this document from those of the units on the same stream.
        QJsonObject summary {{QStringLiteral("summary"), true},
            {QStringLiteral("result"), allGood ? QStringLiteral("succeeded") : QStringLiteral("failed")},
            {QStringLiteral("done"), totals.done}, {QStringLiteral("upToDate"), totals.upToDate},
            {QStringLiteral("failed"), totals.failed},
            {QStringLiteral("unitsPerHour"), mLine->unitsPerHour()},
            {QStringLiteral("elapsedMs"), double(mLine->elapsedMs())}};
        if (!mOptions.serials.isEmpty()) {
            summary.insert(QStringLiteral("serials"),
                QJsonObject {{QStringLiteral("range"), mLedger.range().text()},
                    {QStringLiteral("remaining"), mLedger.remaining()}});
        }
        printJson(mOut, summary);
        mOut.flush();
    }
    // A forced status outranks the totals: SIGTERM during an update gives 143 even when units have
    // failed.
    emit finished(mForcedExit != 0 ? mForcedExit : allGood ? int(ExitOk) : int(ExitSomeFailed));
}
