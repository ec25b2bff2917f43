#pragma once

#include "devicechannel.h"
#include "imagecheck.h"
#include "unitstatus.h"
#include "updatefailure.h"
#include "updaterecord.h"
#include "updatesession.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class SharedImages;
class UpdateFPGAThread;

// The images an update writes: both chosen files, or the built-in ones when none was chosen.
struct UpdateImages
{
    QString cpu;
    QString fpga;
    bool builtIn = true;
    // The chosen files' content was judged for every erase plan already: only their sizes are judged against
    // the unit's own plan, and each file is read for its content once a run.
    bool contentJudged = false;

    static UpdateImages chosen(const QString &cpuPath, const QString &fpgaPath);
    QString path(bool cpuImage) const;
};

// --force and --allow-older: a same-version update and older built-in firmware over newer.
struct UpdateFlags
{
    bool force = false;
    bool allowOlder = false;
};

// The update rules for one unit and its images.
struct UpdateVerdict
{
    enum class Kind { Proceed, SameVersions, InstalledNewer, ImageRefused };
    Kind kind = Kind::Proceed;
    // InstalledNewer: one phrase per newer firmware; ImageRefused: "file: reason" per refused file.
    QStringList reasons;
    // ImageRefused: the refused files themselves, the CPU image first, for a front end that names them.
    QVector<ImageRefusal> refusedImages;

    bool proceeds() const { return kind == Kind::Proceed; }
};

// One Q-PIX as every front end drives it: its handle and report buffer, its path, what it reported, and
// its update. A unit of a station has a handle of its own; the one-Q-PIX front ends use the process's.
class UnitSession : public QObject
{
    Q_OBJECT

public:
    // The unit at path, on a handle of its own.
    UnitSession(const QString &path, quint16 productId, QObject *parent = nullptr);
    // The one Q-PIX on the process's own handle, which a scan opens and reads: its news is given with
    // setReport().
    explicit UnitSession(QObject *parent = nullptr);
    ~UnitSession() override;

    const QString &path() const { return mPath; }

    // Open and claim the unit, ask it into FU mode when asked to, and read its status report. stopped, when
    // given, is asked between the steps; a stop ends the probe as NoAnswer. A unit that does not answer is
    // closed again; one that answers stays open for its update.
    ProbeFailure probe(bool enterFUMode, const std::function<bool()> &stopped = {});
    // After a failed probe: the device node for PermissionDenied, the holder for InUse, hidapi's words
    // for Gone.
    const QString &failureDetail() const { return mFailureDetail; }
    ProbeFailure probeFailure() const { return mFailure; }
    bool answered() const { return mAnswered; }
    const UnitReport &report() const { return mReport; }
    // What a scan read on the process's handle; the erase plan follows from it at once.
    void setReport(const UnitReport &report);
    void close();
    // The unit's own handle and report buffer, for an exchange of its own once no update runs.
    DeviceChannel channel() const { return mChannel; }
    // The next start() is recorded as the repair that loaded this unit's boot loader first.
    void markAsRepair(const UpdateRecord::BootLoad &bootLoad) { mRepair = bootLoad; }

    UpdateVerdict verdict(const UpdateImages &images, const UpdateFlags &flags) const;

    // Every unit of a station stages the same bytes; set before start().
    void shareImages(std::shared_ptr<SharedImages> images);
    // The record names this front end.
    void start(const UpdateImages &images, UpdateRecord::FrontEnd frontEnd);
    void stop();
    UpdateSession &session() { return *mSession; }
    const UpdateSession &session() const { return *mSession; }
    UpdateFPGAThread &thread() { return *mThread; }
    const UpdateFPGAThread &thread() const { return *mThread; }

    // What the record of an update of this unit says before anything has run.
    UpdateRecord plannedRecord(
        UpdateRecord::FrontEnd frontEnd, const QVector<UpdateRecord::Image> &images) const;
    // An update asked for that never reached the unit, as the history keeps it.
    UpdateRecord refusal(UpdateFailure cause, UpdateRecord::FrontEnd frontEnd,
        const QVector<UpdateRecord::Image> &images) const;
    const UpdateRecord &record() const { return mSession->lastRecord(); }

private:
    // The erase plan is the one the CPU firmware that reported needs.
    void followReport();

    QString mPath;
    std::unique_ptr<WinHID> mDevice;
    std::unique_ptr<CurrentReport> mStatus;
    DeviceChannel mChannel;
    UnitReport mReport;
    ProbeFailure mFailure = ProbeFailure::None;
    QString mFailureDetail;
    bool mAnswered = false;
    std::unique_ptr<UpdateFPGAThread> mThread;
    std::unique_ptr<UpdateSession> mSession;
    std::optional<UpdateRecord::BootLoad> mRepair;
};

// The update rules, for a unit that reported this: the one copy every front end asks.
UpdateVerdict updateVerdict(const UnitReport &report, const UpdateImages &images, const UpdateFlags &flags);

// What the record of an update says before anything has run: the unit as it reported itself, when it
// answered, and the images it is given.
UpdateRecord plannedRecord(const UnitReport &report, bool answered, const QString &path,
    UpdateRecord::FrontEnd frontEnd, const QVector<UpdateRecord::Image> &images);
// The same record for an update that never reached the unit, for this cause.
UpdateRecord refusalRecord(UpdateRecord planned, UpdateFailure cause);

// The context a session records of a unit that reported this.
UpdateSession::Context updateContext(const UnitReport &report, UpdateRecord::FrontEnd frontEnd,
    const QString &programVersion, const QString &path = QString());
