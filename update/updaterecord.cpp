/*
 * Turns the outcome of one update attempt into a line of JSON, appends it to a history file and
 * reads such a file back. An attempt's images are first described by size and checksum, from
 * memory or from a file; toJsonLine() then serializes the whole record and appendUpdateRecord()
 * puts that line at the end of the file. Reading goes the other way but stops at plain JSON
 * objects, so no UpdateRecord is rebuilt. Failures here are logged and show up as a false return,
 * a negative size or an empty list. No state is kept between calls; the file is the only thing
 * they share.
 */
#include "updaterecord.h"

#include "crc32.h"
#include "imagefile.h"
#include "privatefolder.h"
#include "updatelog.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The CPU case leaves the switch for the final return, so a value outside the enum still yields a
// word. The other name helpers are built the same way, each with its own fallback.
QString firmwareName(UpdateRecord::Firmware phase)
{
    switch (phase) {
    case UpdateRecord::Firmware::Cpu:
        break;
    case UpdateRecord::Firmware::Fpga:
        return QStringLiteral("FPGA");
    }
    return QStringLiteral("CPU");
}

QString frontEndName(UpdateRecord::FrontEnd frontEnd)
{
    switch (frontEnd) {
    case UpdateRecord::FrontEnd::Window:
        break;
    case UpdateRecord::FrontEnd::Cli:
        return QStringLiteral("cli");
    }
    return QStringLiteral("window");
}

QString phaseResultName(UpdateRecord::PhaseResult result)
{
    switch (result) {
    case UpdateRecord::PhaseResult::Succeeded:
        return QStringLiteral("succeeded");
    case UpdateRecord::PhaseResult::Failed:
        return QStringLiteral("failed");
    case UpdateRecord::PhaseResult::NotRun:
        break;
    }
    return QStringLiteral("not run");
}

// The fallback is "failed", so a value without a case of its own is not recorded as a success.
QString resultName(UpdateRecord::Result result)
{
    switch (result) {
    case UpdateRecord::Result::Succeeded:
        return QStringLiteral("succeeded");
    case UpdateRecord::Result::Failed:
        break;
    case UpdateRecord::Result::Stopped:
        return QStringLiteral("stopped");
    case UpdateRecord::Result::Refused:
        return QStringLiteral("refused");
    case UpdateRecord::Result::UpToDate:
        return QStringLiteral("up to date");
    }
    return QStringLiteral("failed");
}

// Fixed English words, so the history reads the same whatever the language of the user interface.
QJsonValue causeValue(UpdateFailure cause)
{
    switch (cause) {
    case UpdateFailure::None:
        break;
    case UpdateFailure::DeviceLost:
        return QStringLiteral("device left");
    case UpdateFailure::NoAnswer:
        return QStringLiteral("no answer");
    case UpdateFailure::FUModeRefused:
        return QStringLiteral("FU mode refused");
    case UpdateFailure::PageRefused:
        return QStringLiteral("page refused");
    case UpdateFailure::InvalidImage:
        return QStringLiteral("invalid image");
    case UpdateFailure::Stopped:
        return QStringLiteral("stopped by the user");
    case UpdateFailure::SecondDevice:
        return QStringLiteral("second device");
    case UpdateFailure::InUse:
        return QStringLiteral("in use by another program");
    }
    // No cause is stored as JSON null rather than as a word, so the key is present either way.
    return QJsonValue::Null;
}

// Pads to eight hex digits with zeros, so the text has a fixed width: 0x1A2B becomes "0x00001a2b".
QString crcText(quint32 crc)
{
    return QStringLiteral("0x%1").arg(crc, 8, 16, QLatin1Char('0'));
}

// Takes the error number as an argument because errno may be overwritten by calls made before the
// text is needed.
QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Returns false in every case, so a caller can log the reason and fail in one statement.
bool notWritten(const QString &path, const QString &why)
{
    qCDebug(lcUpdate, "Update record not written to %s: %s", qUtf8Printable(path), qUtf8Printable(why));
    return false;
}

// Needs a size above zero, since it reads the byte at size - 1. If that byte can't be read the
// answer is true, and the record is then appended without an extra newline.
bool endsWithNewline(int fd, off_t size)
{
    char last = '\n';
    ssize_t count;
    do {
        count = ::pread(fd, &last, 1, size - 1);
    } while (count < 0 && errno == EINTR);
    return count != 1 || last == '\n';
}

} // namespace

// An empty array gives size 0, which counts as a known image, unlike the -1 of an unread one.
UpdateRecord::Image updateRecordImage(
    UpdateRecord::Firmware phase, const QString &path, const QByteArray &bytes)
{
    UpdateRecord::Image image;
    image.phase = phase;
    image.name = QFileInfo(path).fileName();
    image.size = bytes.size();
    image.crc32 = crc32Update(0, bytes.constData(), size_t(bytes.size()));
    return image;
}

// Reads the file in pieces, so its size doesn't decide how much memory is needed. The name is set
// before opening, so an unreadable image is still listed by name.
UpdateRecord::Image updateRecordImage(UpdateRecord::Firmware phase, const QString &path)
{
    UpdateRecord::Image image;
    image.phase = phase;
    image.name = QFileInfo(path).fileName();
    QFile file;
    QString problem;
    if (!openImageFile(file, path, &problem)) {
        qCDebug(lcUpdate, "Image %s not read for the update record: %s", qUtf8Printable(path),
            qUtf8Printable(problem));
        return image;
    }
    // Totals are kept in locals and copied to the entry only after the end of the file is reached.
    // A read error halfway therefore leaves size at -1 instead of recording a partial checksum.
    qint64 size = 0;
    quint32 crc = 0;
    char buffer[64 * 1024];
    for (;;) {
        const qint64 count = file.read(buffer, sizeof buffer);
        if (count < 0) {
            qCDebug(lcUpdate, "Image %s not read for the update record: %s", qUtf8Printable(path),
                qUtf8Printable(file.errorString()));
            return image;
        }
        if (count == 0)
            break;
        // The checksum so far is passed back in, which carries it across pieces: 150000 bytes may
        // arrive as 65536, 65536 and 18928.
        crc = crc32Update(crc, buffer, size_t(count));
        size += count;
    }
    image.size = size;
    image.crc32 = crc;
    return image;
}

QByteArray toJsonLine(const UpdateRecord &record)
{
    QJsonArray images;
    for (const UpdateRecord::Image &image : record.images) {
        // Size 0 is known and is written with its checksum; only a negative size turns both values
        // into null.
        const bool known = image.size >= 0;
        images.append(QJsonObject {
            {QStringLiteral("phase"), firmwareName(image.phase)},
            {QStringLiteral("name"), image.name},
            {QStringLiteral("size"), known ? QJsonValue(double(image.size)) : QJsonValue()},
            {QStringLiteral("crc32"), known ? QJsonValue(crcText(image.crc32)) : QJsonValue()},
        });
    }
    QJsonArray phases;
    for (const UpdateRecord::Phase &phase : record.phases) {
        phases.append(QJsonObject {
            {QStringLiteral("phase"), firmwareName(phase.phase)},
            {QStringLiteral("result"), phaseResultName(phase.result)},
            {QStringLiteral("cause"), causeValue(phase.cause)},
        });
    }
    QJsonObject object {
        {QStringLiteral("time"),
            record.time.isValid() ? QJsonValue(record.time.toUTC().toString(Qt::ISODateWithMs))
                                  : QJsonValue()},
        {QStringLiteral("version"), record.version},
        {QStringLiteral("frontEnd"), frontEndName(record.frontEnd)},
        {QStringLiteral("model"), record.model.isEmpty() ? QStringLiteral("unknown") : record.model},
        {QStringLiteral("serial"), record.serial},
        {QStringLiteral("before"),
            QJsonObject {
                {QStringLiteral("cpu"), record.before.cpu},
                {QStringLiteral("fpga"), record.before.fpga},
            }},
        {QStringLiteral("images"), images},
        {QStringLiteral("phases"), phases},
        {QStringLiteral("result"), resultName(record.result)},
        {QStringLiteral("durationMs"), double(record.durationMs)},
    };
    // Which unit of several, on a station; a record of the one Q-PIX has no path.
    if (!record.path.isEmpty())
        object.insert(QStringLiteral("path"), record.path);
    // Optional keys are left out rather than written empty, so a reader must treat a missing key
    // as not applicable.
    if (!record.port.isEmpty())
        object.insert(QStringLiteral("port"), record.port);
    if (!record.serialNumber.number.isEmpty()) {
        object.insert(QStringLiteral("serialNumber"),
            QJsonObject {{QStringLiteral("number"), record.serialNumber.number},
                {QStringLiteral("state"), record.serialNumber.state}});
    }
    if (record.kind == UpdateRecord::Kind::Repair) {
        object.insert(QStringLiteral("kind"), QStringLiteral("repair"));
        const QString cause = repairFailureWord(record.bootLoad.cause);
        object.insert(QStringLiteral("bootLoader"),
            QJsonObject {
                {QStringLiteral("path"),
                    record.bootLoad.path.isEmpty() ? QJsonValue() : QJsonValue(record.bootLoad.path)},
                {QStringLiteral("result"), phaseResultName(record.bootLoad.result)},
                {QStringLiteral("cause"), cause.isEmpty() ? QJsonValue() : QJsonValue(cause)},
            });
    }
    // Compact output has no line breaks and JSON escapes those inside strings, so the added
    // newline is the only one in the line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QString defaultUpdateRecordPath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/updates.jsonl");
}

bool appendUpdateRecord(const UpdateRecord &record, const QString &path)
{
    // An empty path is what defaultUpdateRecordPath() returns when there is no data folder, so
    // this ends the attempt before anything is created.
    if (path.isEmpty())
        return notWritten(path, QStringLiteral("no path"));
    QString why;
    if (!makePrivateFolder(QFileInfo(path).absolutePath(), &why))
        return notWritten(path, why);

    // Read and write, to see the last byte; O_APPEND keeps every write whole at the end. Not blocking, so a
    // FIFO without a reader cannot hold the update.
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return notWritten(path, errorText(errno));
    struct stat info
    {
    };
    // Checks the opened descriptor rather than the path, so the answer holds for the very file
    // that is written below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return notWritten(path, QStringLiteral("not a regular file"));
    }

    // A line cut by a crash stays alone on its line.
    QByteArray line = toJsonLine(record);
    // The size test keeps an empty file from being read at offset -1. The newline goes into the
    // same buffer, so it is part of the single write: after a cut {"a":1 the record starts on a
    // new line, and the reader counts the fragment as skipped.
    if (info.st_size > 0 && !endsWithNewline(fd, info.st_size))
        line.prepend('\n');

    // One write, so two writers never interleave within a line.
    ssize_t written;
    // Only an interrupted call that wrote nothing is repeated. A short write is not continued,
    // because another writer's line could have landed in between.
    do {
        written = ::write(fd, line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
    // Saved before close(), which may change errno; it has a meaning only when the write failed.
    const int writeError = errno;
    // The descriptor is closed before any result is judged, so no return below leaks it. A failed
    // close is reported too, since some file systems deliver write errors only then.
    const int closeError = ::close(fd) == 0 ? 0 : errno;
    if (written < 0)
        return notWritten(path, errorText(writeError));
    if (written != line.size()) {
        return notWritten(path, QStringLiteral("short write, %1 of %2 bytes").arg(written).arg(line.size()));
    }
    if (closeError != 0)
        return notWritten(path, errorText(closeError));
    return true;
}

bool isRepairRecord(const QJsonObject &record)
{
    // A missing key or a value that isn't a string reads as an empty string, which makes the
    // record an update.
    return record.value(QLatin1String("kind")).toString() == QLatin1String("repair");
}

QVector<QJsonObject> readUpdateRecords(const QString &path, int *skippedLines)
{
    // Reset before the early returns, so a missing file reports zero skipped lines and not the
    // caller's old value.
    if (skippedLines)
        *skippedLines = 0;
    QVector<QJsonObject> records;
    // Anything but a regular file could block the reader.
    if (!QFileInfo(path).isFile())
        return records;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(lcUpdate, "Update records not read from %s: %s", qUtf8Printable(path),
            qUtf8Printable(file.errorString()));
        return records;
    }
    while (!file.atEnd()) {
        // Trimming drops the line ending and makes a line of only spaces count as blank. A last
        // line without a newline is still parsed.
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // Valid JSON that isn't an object, such as [1], is skipped and counted like a broken line,
        // and reading goes on with the next one.
        if (error.error == QJsonParseError::NoError && document.isObject())
            records.append(document.object());
        else if (skippedLines)
            ++*skippedLines;
    }
    return records;
}
