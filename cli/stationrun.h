#pragma once

#include "clisession.h"
#include "interruptgate.h"
#include "unitsession.h"
#include "updatesession.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <memory>
#include <vector>

class SharedImages;

// update --all: every Q-PIX attached when it starts, each a unit session of its own, all at once; the
// images are read once and shared by every unit. One unit's fault, unplug or stall ends that unit's run only.
// Ends with finished(exitCode).
class StationRun : public QObject
{
    Q_OBJECT

public:
    using Options = CliSession::Options;

    // Of the options, the images, force, allowOlder, json and terminal apply.
    StationRun(const Options &options, QTextStream &out, QTextStream &err, QObject *parent = nullptr);
    ~StationRun() override;

    // Finds and reads every unit, then starts the updates of those that need one; false (with a message)
    // when the command cannot run at all.
    bool start();
    // As for one Q-PIX: a first Ctrl-C during the updates warns, a second within SecondInterruptMs or any
    // SIGTERM or SIGHUP stops every run between two reports; the exit status is then 128 + the signal.
    void interrupt(int signalNumber);
    static constexpr int SecondInterruptMs = InterruptGate::SecondInterruptMs;

signals:
    void finished(int exitCode);

private:
    struct Unit
    {
        std::unique_ptr<UnitSession> session;
        bool serialShared = false; // another unit reports the same serial number
        int percent = 0;
        int lastStep = -1; // the last tenth printed, off a terminal
        QElapsedTimer phaseClock;
        bool running = false;
        bool started = false;
        bool done = false;
        QString result; // "succeeded", "failed", "stopped", "refused", "up to date", "in use", ...
        QString message;
        NextStep nextStep; // after a failure
        UpdateRecord record;
    };

    void prepare(Unit &unit);
    void onProgress(Unit &unit, int percent);
    void onPhaseComplete(Unit &unit, const QString &phase, ErrorCodes success);
    void onFinished(Unit &unit, UpdateSession::Result result);
    void endUnit(Unit &unit, const QString &result, const QString &message);
    void maybeFinish();
    QString label(const Unit &unit) const;
    // Why the update rules leave this unit alone; false when it is to be updated.
    bool refused(Unit &unit);
    void startUnit(Unit &unit);
    void draw();
    void printLine(const QString &line);
    QJsonObject unitDocument(const Unit &unit) const;
    int runningCount() const;

    Options mOptions;
    QTextStream &mOut;
    QTextStream &mErr;
    std::vector<std::unique_ptr<Unit>> mUnits;
    QStringList mStartPaths;
    UpdateImages mImages;
    std::shared_ptr<SharedImages> mSharedImages;
    QVector<UpdateRecord::Image> mRecordImages;
    QTimer mRedraw;
    int mDrawnLines = 0;
    InterruptGate mInterrupts;
    bool mFinished = false;
};
