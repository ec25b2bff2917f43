/*
 * Ends a command and builds the JSON document that --json prints for it. finish() stores the
 * result word and the message first and then calls the builder for the command, so the builders
 * depend on mResult and mMessage being set already. Each builder reads what the session has
 * gathered so far and must cope with a command that ended before the device told anything. The
 * finished signal goes out last, after the document is printed.
 */
#include "clisession.h"

#include "clioutcome.h"
#include "clioutput.h"
#include "identify.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>

namespace {

// A default QJsonValue is null, so the key stays in the document and a script finds the same keys
// on every run. The text argument is worked out by the caller even when known is false.
QJsonValue textOrNull(bool known, const QString &text)
{
    return known ? QJsonValue(text) : QJsonValue();
}

} // namespace

QJsonObject CliSession::infoDocument() const
{
    // The product id follows the model: an id that knownModel() does not accept gives null for
    // both.
    const bool model = knownModel(mUnit.productId);
    return {
        {QStringLiteral("result"), mResult},
        {QStringLiteral("message"), textOrNull(!mMessage.isEmpty(), mMessage)},
        {QStringLiteral("model"), textOrNull(model, modelName(mUnit.productId))},
        {QStringLiteral("productId"), model ? QJsonValue(double(mUnit.productId)) : QJsonValue()},
        {QStringLiteral("cpu"), textOrNull(mHaveVersions, mUnit.cpuVersion())},
        {QStringLiteral("fpga"), textOrNull(mHaveVersions, mUnit.fpgaVersion())},
        {QStringLiteral("serial"), textOrNull(mHaveSerial, mUnit.serial)},
    };
}

QJsonObject CliSession::updateDocument() const
{
    // Built as the history records it, so a script reads both the same way.
    UpdateRecord record;
    record.time = QDateTime::currentDateTimeUtc();
    record.version = QCoreApplication::applicationVersion();
    record.frontEnd = UpdateRecord::FrontEnd::Cli;
    record.model = modelName(mUnit.productId);
    record.serial = mUnit.serial;
    record.before = {mUnit.cpuVersion(), mUnit.fpgaVersion()};
    record.images = recordImages();
    // An update that ran is told as its session recorded it; one command runs one update at most.
    const QVector<UpdateRecord::Phase> &ran = mSession.lastRecord().phases;
    record.phases = ran.isEmpty() ? mPhases : ran;
    // The clock is invalid until something starts it, so a command that ended earlier reports 0.
    record.durationMs = mUpdateClock.isValid() ? mUpdateClock.elapsed() : 0;
    if (mOptions.command == Command::Repair) {
        record.kind = UpdateRecord::Kind::Repair;
        record.bootLoad.path = mRepair.bootLoaderPath();
        record.bootLoad.cause = mRepair.lastFailure();
        // A recorded cause counts as failed even if versions are known. Without a cause, known
        // versions mean the boot load worked, since a repair hears them in onRepairConnected();
        // neither means it did not run.
        record.bootLoad.result = record.bootLoad.cause != RepairFailure::None
            ? UpdateRecord::PhaseResult::Failed
            : mHaveVersions ? UpdateRecord::PhaseResult::Succeeded
                            : UpdateRecord::PhaseResult::NotRun;
    }
    // The record goes through its history text and back into an object, so that keys can be added.
    // insert() replaces a key of the same name, which the corrections below rely on.
    QJsonObject document = QJsonDocument::fromJson(toJsonLine(record)).object();
    document.insert(QStringLiteral("result"), mResult);
    document.insert(QStringLiteral("message"), textOrNull(!mMessage.isEmpty(), mMessage));
    document.insert(QStringLiteral("nextStep"), textOrNull(!mNextStep.step.isEmpty(), mNextStep.step));
    // The new firmware runs only after a power cycle: a script must not take the unit as ready before it.
    document.insert(QStringLiteral("powerCycleNeeded"), mResult == QLatin1String("succeeded"));
    // What was never learnt from the device is null, not a guess.
    if (!knownModel(mUnit.productId))
        document.insert(QStringLiteral("model"), QJsonValue());
    if (!mHaveSerial)
        document.insert(QStringLiteral("serial"), QJsonValue());
    // Both keys stay inside "before", each null, so a script can still look up its cpu and fpga.
    if (!mHaveVersions) {
        document.insert(QStringLiteral("before"),
            QJsonObject {{QStringLiteral("cpu"), QJsonValue()}, {QStringLiteral("fpga"), QJsonValue()}});
    }
    return document;
}

QJsonObject CliSession::serialDocument() const
{
    return {
        {QStringLiteral("result"), mResult},
        {QStringLiteral("message"), textOrNull(!mMessage.isEmpty(), mMessage)},
        {QStringLiteral("serial"),
            textOrNull(mResult == QLatin1String("stored"), QString::fromLatin1(mSerialSent))},
    };
}

void CliSession::finish(int exitCode, const QString &result, const QString &message)
{
    // The first ending wins: a later call changes neither the result nor the exit code, and prints
    // no second document.
    if (mFinished)
        return;
    mFinished = true;
    mResult = result;
    mMessage = message;
    mProgress.breakLine();
    if (mOptions.json) {
        switch (mOptions.command) {
        case Command::Info:
            printJson(mOut, infoDocument());
            break;
        case Command::Update:
        case Command::Repair:
            printJson(mOut, updateDocument());
            break;
        case Command::Serial:
            printJson(mOut, serialDocument());
            break;
        }
    }
    emit finished(exitCode);
}
