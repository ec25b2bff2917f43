/*
 * Shows the stored update records in one of two forms: a JSON array of the records as read, or a
 * table with one row per record. For the table, small text functions each turn one part of a
 * record into a cell, and an absent or wrongly typed field becomes "?" or an empty text instead of
 * an error. showHistory() reads the records first, tells of unreadable lines on err, and only then
 * picks the form, so out carries the result alone.
 */
#include "clihistory.h"

#include "cliexitcode.h"
#include "clioutput.h"
#include "displaytext.h"
#include "updaterecord.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QVector>

namespace {

// Brings a time with an offset to UTC and drops the milliseconds: 2024-05-01T10:00:00.250+02:00
// becomes 2024-05-01 08:00:00.
QString timeText(const QJsonValue &value)
{
    const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QStringLiteral("?");
}

QString beforeText(const QJsonObject &record)
{
    // A record without this object yields an empty one here, so both halves fall back and the cell
    // reads ?/?.
    const QJsonObject before = record.value(QLatin1String("before")).toObject();
    return before.value(QLatin1String("cpu")).toString(QStringLiteral("?")) + QLatin1Char('/')
        + before.value(QLatin1String("fpga")).toString(QStringLiteral("?"));
}

// The phase that ended the update and why, as the record words it; a repair may have ended at its boot
// loader.
QString causeText(const QJsonObject &record)
{
    const QString bootLoaderCause
        = record.value(QLatin1String("bootLoader")).toObject().value(QLatin1String("cause")).toString();
    if (!bootLoaderCause.isEmpty())
        return QStringLiteral("boot loader: ") + bootLoaderCause;
    // The first phase with a cause wins; phases that ended without one are passed over.
    for (const QJsonValue &value : record.value(QLatin1String("phases")).toArray()) {
        const QJsonObject phase = value.toObject();
        const QString cause = phase.value(QLatin1String("cause")).toString();
        if (!cause.isEmpty())
            return phase.value(QLatin1String("phase")).toString() + QStringLiteral(": ") + cause;
    }
    return QString();
}

// Who ran it, and "repair" for a repair; records of older versions have no kind and are updates.
QString frontEndText(const QJsonObject &record)
{
    const QString frontEnd = record.value(QLatin1String("frontEnd")).toString();
    return isRepairRecord(record) ? frontEnd + QStringLiteral(" repair") : frontEnd;
}

// The serial number the unit came with, and the one a station gave it.
QString serialText(const QJsonObject &record)
{
    const QString serial = record.value(QLatin1String("serial")).toString();
    const QJsonObject given = record.value(QLatin1String("serialNumber")).toObject();
    const QString number = given.value(QLatin1String("number")).toString();
    if (number.isEmpty())
        return serial;
    // All three texts go into a single arg() call, so a percent sign in a stored serial number is
    // not taken for a placeholder.
    return QStringLiteral("%1 -> %2 (%3)")
        .arg(serial.isEmpty() ? QStringLiteral("none") : serial, number,
            given.value(QLatin1String("state")).toString());
}

QString durationText(const QJsonValue &value)
{
    // Without this test a missing duration would read as 0.0 s. A stored 83460 gives 83.5 s.
    if (!value.isDouble())
        return QStringLiteral("?");
    return QStringLiteral("%1 s").arg(value.toDouble() / 1000.0, 0, 'f', 1);
}

} // namespace

int showHistory(bool json, const QString &path, QTextStream &out, QTextStream &err)
{
    int skipped = 0;
    // An empty path reads nothing: it gives no records and leaves skipped at 0.
    const QVector<QJsonObject> records
        = path.isEmpty() ? QVector<QJsonObject>() : readUpdateRecords(path, &skipped);
    if (skipped > 0)
        err << skipped << (skipped == 1 ? " line" : " lines") << " of " << displayText(path)
            << " could not be read and " << (skipped == 1 ? "is" : "are") << " left out." << Qt::endl;
    // Comes before the test for no records, so an empty history is still valid JSON: [].
    if (json) {
        QJsonArray array;
        for (const QJsonObject &record : records)
            array.append(record);
        printJson(out, array);
        return ExitOk;
    }
    if (records.isEmpty()) {
        out << "No update recorded yet";
        if (!path.isEmpty())
            out << " in " << displayText(path);
        out << "." << Qt::endl;
        return ExitOk;
    }

    const QStringList header {QStringLiteral("TIME (UTC)"), QStringLiteral("FROM"), QStringLiteral("MODEL"),
        QStringLiteral("SERIAL"), QStringLiteral("BEFORE CPU/FPGA"), QStringLiteral("RESULT"),
        QStringLiteral("TOOK"), QStringLiteral("CAUSE")};
    QVector<QStringList> rows {header};
    for (const QJsonObject &record : records) {
        // Every field is what the file says, which any program of this account may have written.
        QStringList row {timeText(record.value(QLatin1String("time"))), frontEndText(record),
            record.value(QLatin1String("model")).toString(), serialText(record),
            beforeText(record), record.value(QLatin1String("result")).toString(),
            durationText(record.value(QLatin1String("durationMs"))), causeText(record)};
        for (QString &field : row)
            field = displayText(field);
        rows.append(row);
    }
    // Measured after displayText(), which can change a cell's length; the header is one of the
    // rows and counts too.
    QVector<int> widths(header.size(), 0);
    for (const QStringList &row : rows) {
        for (int column = 0; column < row.size(); ++column)
            widths[column] = qMax(widths[column], row.at(column).size());
    }
    for (const QStringList &row : rows) {
        QString line;
        // A column whose longest cell has 8 characters is padded to 10; the last one is not
        // padded.
        for (int column = 0; column < row.size(); ++column)
            line += column + 1 < row.size() ? row.at(column).leftJustified(widths[column] + 2)
                                            : row.at(column);
        // Removes the padding left at the end when the cause is empty. The time cell is never
        // empty, so no row loses its indentation at the front.
        out << line.trimmed() << '\n';
    }
    out.flush();
    return ExitOk;
}
