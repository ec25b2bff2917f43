#pragma once

#include "buswatchthread.h"
#include "productionline.h"
#include "serialledger.h"

#include <QJsonObject>
#include <QObject>
#include <QTextStream>
#include <QTimer>

#include <memory>

// qpix-cli station: a production line until it is stopped. On a terminal a table of the slots redrawn in
// place; otherwise one line per unit event; with --json one JSON line per unit as it ends and a summary at
// the stop. Ends with finished(exitCode).
class StationLine : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        LinePlan plan;
        QString serials; // "K1000000-K1099999"; empty: no serial numbers are given
        QString ledgerPath; // empty: the default ledger
        bool json = false;
        bool terminal = false;
        int watchPauseMs = BusWatchThread::DefaultPauseMs;
    };

    StationLine(const Options &options, QTextStream &out, QTextStream &err, QObject *parent = nullptr);
    ~StationLine() override;

    // False, with the reason on err, when the station cannot run (a range that is no range, a ledger
    // another station holds); exitCode() then tells why.
    bool start();
    int startFailure() const { return mStartFailure; }
    // The first Ctrl-C takes no new unit; a second, SIGTERM or SIGHUP stops the running ones between two
    // reports. Once nothing runs, the station ends.
    void interrupt(int signalNumber);

signals:
    void finished(int exitCode);

private:
    void onTaken(LineUnit *unit);
    void onChanged(LineUnit *unit);
    void onEnded(LineUnit *unit);
    void onFreed(LineUnit *unit);
    void maybeFinish();
    void printLine(const QString &line);
    void draw();
    void clearTable();
    QString row(const LineUnit &unit) const;
    QString totalsLine() const;
    QJsonObject unitDocument(const LineUnit &unit) const;

    Options mOptions;
    QTextStream &mOut;
    QTextStream &mErr;
    SerialLedger mLedger;
    std::unique_ptr<ProductionLine> mLine;
    BusWatchThread mWatch;
    QTimer mRedraw;
    int mDrawnLines = 0;
    int mStartFailure = 0;
    int mInterrupts = 0;
    // 128 + the signal that stopped running units; 0 while none did.
    int mForcedExit = 0;
    bool mFinished = false;
    // The last state each unit's event line told, off a terminal.
    QHash<const LineUnit *, int> mToldState;
};
