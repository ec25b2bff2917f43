#pragma once

#include "repairfailure.h"
#include "updatefailure.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QVector>

// One update attempt, as kept in the update history: one JSON object per line.
struct UpdateRecord
{
    enum class FrontEnd { Window, Cli };
    // A repair loads the CPU image into the boot loader first; records without a kind are updates.
    enum class Kind { Update, Repair };
    enum class Firmware { Cpu, Fpga };
    enum class PhaseResult { Succeeded, Failed, NotRun };
    // Refused: nothing was sent to the Q-PIX (another program held it). UpToDate: a station's unit that
    // needed nothing.
    enum class Result { Succeeded, Failed, Stopped, Refused, UpToDate };

    struct Versions
    {
        QString cpu;
        QString fpga;
    };

    struct Image
    {
        Firmware phase = Firmware::Cpu;
        QString name;
        // Negative when the image could not be read; size and crc32 are then written as null.
        qint64 size = -1;
        quint32 crc32 = 0;
    };

    struct Phase
    {
        Firmware phase = Firmware::Cpu;
        PhaseResult result = PhaseResult::NotRun;
        UpdateFailure cause = UpdateFailure::None;
    };

    // A repair's load into the boot loader and the wait for the Q-PIX it starts.
    struct BootLoad
    {
        QString path; // the boot loader's, "usb:1-2"
        PhaseResult result = PhaseResult::NotRun;
        RepairFailure cause = RepairFailure::None;
    };

    // The number a station's ledger gave the unit, and its state there: "given" once the unit read it back,
    // "failed" otherwise.
    struct SerialNumber
    {
        QString number;
        QString state;
    };

    // Written in UTC with milliseconds; null when invalid.
    QDateTime time;
    QString version;
    FrontEnd frontEnd = FrontEnd::Window;
    // Written as "kind": "repair" with a "bootLoader" object for a repair, and not at all for an update, so
    // older readers and older files agree on what an update record is.
    Kind kind = Kind::Update;
    BootLoad bootLoad;
    // "HDMI" or "SDI"; empty is written as "unknown".
    QString model;
    QString serial;
    // The device node of the unit, when one of several was updated; empty otherwise and then not written.
    QString path;
    // A station's unit: its USB port; empty otherwise and then not written.
    QString port;
    // Not written when the station gave no number.
    SerialNumber serialNumber;
    Versions before;
    QVector<Image> images;
    QVector<Phase> phases;
    Result result = Result::Failed;
    qint64 durationMs = 0;
};

// The entry of an image held in memory; name is the file name of path only.
UpdateRecord::Image updateRecordImage(
    UpdateRecord::Firmware phase, const QString &path, const QByteArray &bytes);
// The entry of the image file (or ":/" resource) at path; size negative when it cannot be read.
UpdateRecord::Image updateRecordImage(UpdateRecord::Firmware phase, const QString &path);

// Compact JSON on one line, ending in a newline.
QByteArray toJsonLine(const UpdateRecord &record);

// updates.jsonl in the user's data folder of this program; empty when there is none.
QString defaultUpdateRecordPath();

// Appends the record as one line, creating the folder (0700) and the file (0600) when missing. The history
// must never hold up an update: false, with the reason on lcUpdate, when the line could not be written.
bool appendUpdateRecord(const UpdateRecord &record, const QString &path = defaultUpdateRecordPath());

// A stored record's kind: "repair", or an update when the key is missing (records of older versions).
bool isRepairRecord(const QJsonObject &record);

// Every line that is a JSON object, in file order. Blank lines are ignored; other lines are counted in
// skippedLines. Empty when the file is missing or unreadable.
QVector<QJsonObject> readUpdateRecords(const QString &path, int *skippedLines = nullptr);
