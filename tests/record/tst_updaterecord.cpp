/*
 * Checks how an update record becomes one line of JSON, how that line is appended to a file, and
 * how the file is read back. Most tests build a record from succeeded() or failed(), change what
 * matters, and pass it through toJsonLine() or appendUpdateRecord() into a fresh temporary folder.
 * They compare the raw bytes where the exact text counts and parsed objects where key order does
 * not. Some tests change the umask or the file size limit of the whole process; guard objects put
 * these back, so they must go out of scope before anything that needs the normal values.
 */
#include "updaterecord.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Firmware = UpdateRecord::Firmware;
using PhaseResult = UpdateRecord::PhaseResult;

// Ways in which the record's path cannot be written. unwritablePlaceChangesNothing() builds the
// matching obstacle in a temporary folder for each.
enum class Obstacle {
    EmptyPath,
    ParentIsFile,
    GrandparentIsFile,
    TargetIsFolder,
    TargetIsFifo,
    LockedFolder
};

// The marker keeps a file that cannot be opened distinct from an empty one.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A short write counts as failure. The file is closed when the function returns, so the bytes are
// there for whoever opens it next.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Text that does not parse gives an empty object, not an error, so a caller that depends on the
// parse has to check for that.
QJsonObject parsed(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

// QJsonObject keeps its keys sorted, so two objects with the same content give the same text
// whatever order they were written in, and a failed comparison prints readable JSON.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Uses lstat, so a link is described itself and a FIFO is not opened. The mask removes the file
// type and keeps the permission bits; -1 on failure matches no real mode.
mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

// Everything below root, with modes and file bytes, so any change shows.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> entries;
    // The iterator does not list the root itself, so its mode is stored under the name ".".
    entries.insert(QStringLiteral("."), QByteArray::number(modeOf(root), 8));
    // Hidden brings in dot files, and System brings in FIFOs, which would otherwise be left out of
    // the comparison.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QByteArray entry = QByteArray::number(modeOf(path), 8);
        // Just regular files are read: opening a FIFO that has no writer would block the test.
        if (it.fileInfo().isFile() && !it.fileInfo().isSymLink())
            entry += ' ' + contents(path);
        // Names are relative to the root and the map sorts them, so the order in which the folder
        // is listed has no effect.
        entries.insert(QDir(root).relativeFilePath(path), entry);
    }
    return entries;
}

UpdateRecord::Image image(Firmware firmware, const QString &name, qint64 size, quint32 crc)
{
    UpdateRecord::Image entry;
    entry.phase = firmware;
    entry.name = name;
    entry.size = size;
    entry.crc32 = crc;
    return entry;
}

// A cause of None is what a phase that did not fail carries; it is written as null.
UpdateRecord::Phase phase(Firmware firmware, PhaseResult result, UpdateFailure cause = UpdateFailure::None)
{
    UpdateRecord::Phase entry;
    entry.phase = firmware;
    entry.result = result;
    entry.cause = cause;
    return entry;
}

// Fixed values throughout, the time included, so the expected JSON can be spelled out by hand. The
// second CRC, 0x0000beef, also shows that leading zeros are written.
UpdateRecord succeeded()
{
    UpdateRecord record;
    record.time = QDateTime(QDate(2026, 12, 16), QTime(7, 40, 0, 123), Qt::UTC);
    record.version = QStringLiteral("1.2.0");
    record.frontEnd = UpdateRecord::FrontEnd::Window;
    record.model = QStringLiteral("HDMI");
    record.serial = QStringLiteral("0123456789");
    record.before = {QStringLiteral("1.2"), QStringLiteral("1.9")};
    record.images = {image(Firmware::Cpu, QStringLiteral("Q-PIX_1_02.img"), 175988, 0x1234abcd),
        image(Firmware::Fpga, QStringLiteral("Q-PIX_FPGA_2_00.img"), 2097152, 0x0000beef)};
    record.phases
        = {phase(Firmware::Cpu, PhaseResult::Succeeded), phase(Firmware::Fpga, PhaseResult::Succeeded)};
    record.result = UpdateRecord::Result::Succeeded;
    record.durationMs = 12345;
    return record;
}

// Shares time, serial and images with succeeded() but differs in front end, model, phases, result
// and duration, so the two can be told apart when they follow each other in one file.
UpdateRecord failed()
{
    UpdateRecord record = succeeded();
    record.frontEnd = UpdateRecord::FrontEnd::Cli;
    record.model = QStringLiteral("SDI");
    record.phases = {phase(Firmware::Cpu, PhaseResult::Succeeded),
        phase(Firmware::Fpga, PhaseResult::Failed, UpdateFailure::PageRefused)};
    record.result = UpdateRecord::Result::Failed;
    record.durationMs = 98765;
    return record;
}

// Restores what a test changes for the whole process, however the test ends.
struct UmaskGuard
{
    // umask() sets the new mask and returns the old one in the same call, which is how the value
    // to restore is obtained.
    explicit UmaskGuard(mode_t mask)
        : previous(::umask(mask))
    { }
    ~UmaskGuard() { ::umask(previous); }
    mode_t previous;
};

// Lowers the size to which this process may grow a file. It holds for every file the process
// writes, a test log included, so it should live just as long as the one append it is meant for.
struct FileSizeLimit
{
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &previous);
        // A write beyond the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // leaves the write to fail with an error as on a full disk.
        previousSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous;
        // The hard limit stays as it was; without it an unprivileged process could not raise the
        // soft limit again in the destructor.
        limit.rlim_cur = bytes;
        // Tells the test whether the limit took effect. Without it a successful append would look
        // like a fault in the code under test.
        active = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        // The signal gets its old handling back after the limit is lifted, so no write can meet
        // the low limit while the signal is deadly again.
        std::signal(SIGXFSZ, previousSignal);
    }
    rlimit previous {};
    void (*previousSignal)(int) = nullptr;
    bool active = false;
};

} // namespace

// Needed for these types to be test data columns. The macros stand outside the unnamed namespace
// but can still see Obstacle in it.
Q_DECLARE_METATYPE(UpdateRecord)
Q_DECLARE_METATYPE(UpdateRecord::Firmware)
Q_DECLARE_METATYPE(UpdateFailure)
Q_DECLARE_METATYPE(Obstacle)

class TestUpdateRecord : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writtenLines_data();
    void writtenLines();
    void causes_data();
    void causes();
    void times_data();
    void times();
    void awkwardTextStaysOnOneLine_data();
    void awkwardTextStaysOnOneLine();
    void imageEntries_data();
    void imageEntries();
    void unreadableImageIsWrittenAsUnknown();
    void unwritablePlaceChangesNothing_data();
    void unwritablePlaceChangesNothing();
    void fullDiskKeepsEarlierLines_data();
    void fullDiskKeepsEarlierLines();
    void damagedFileKeepsItsLines_data();
    void damagedFileKeepsItsLines();
    void readerOfNothing_data();
    void readerOfNothing();
    void newFolderIsPrivate_data();
    void newFolderIsPrivate();
    void existingModesAreKept();
    void defaultPathIsInAppLocalData();
};

void TestUpdateRecord::initTestCase()
{
    // Makes QStandardPaths return test locations, so the default record path does not point to the
    // user's own data.
    QStandardPaths::setTestModeEnabled(true);
}

void TestUpdateRecord::writtenLines_data()
{
    QTest::addColumn<UpdateRecord>("record");
    QTest::addColumn<QByteArray>("expected");
    // Pieces that must appear in the raw line. Parsing would hide the difference between 12345 and
    // 1.2345e4, as both become the same number.
    QTest::addColumn<QByteArrayList>("verbatim");

    // The expected text is spread over several lines for reading; it is parsed before the
    // comparison, so its spaces and line breaks do not matter.
    QTest::newRow("success") << succeeded()
                             << QByteArray(R"({"time":"2026-12-16T07:40:00.123Z","version":"1.2.0",
        "frontEnd":"window","model":"HDMI","serial":"0123456789","before":{"cpu":"1.2","fpga":"1.9"},
        "images":[{"phase":"CPU","name":"Q-PIX_1_02.img","size":175988,"crc32":"0x1234abcd"},
                  {"phase":"FPGA","name":"Q-PIX_FPGA_2_00.img","size":2097152,"crc32":"0x0000beef"}],
        "phases":[{"phase":"CPU","result":"succeeded","cause":null},
                  {"phase":"FPGA","result":"succeeded","cause":null}],
        "result":"succeeded","durationMs":12345})")
                             << QByteArrayList {R"("size":175988)", R"("durationMs":12345)",
                                    R"("time":"2026-12-16T07:40:00.123Z")"};

    QTest::newRow("failure") << failed()
                             << QByteArray(R"({"time":"2026-12-16T07:40:00.123Z","version":"1.2.0",
        "frontEnd":"cli","model":"SDI","serial":"0123456789","before":{"cpu":"1.2","fpga":"1.9"},
        "images":[{"phase":"CPU","name":"Q-PIX_1_02.img","size":175988,"crc32":"0x1234abcd"},
                  {"phase":"FPGA","name":"Q-PIX_FPGA_2_00.img","size":2097152,"crc32":"0x0000beef"}],
        "phases":[{"phase":"CPU","result":"succeeded","cause":null},
                  {"phase":"FPGA","result":"failed","cause":"page refused"}],
        "result":"failed","durationMs":98765})")
                             << QByteArrayList {R"("cause":"page refused")"};

    // A stop before the device was identified: nothing known of it, the FPGA phase never ran.
    UpdateRecord stopped;
    // Front end, model, serial and versions are left unset, so this row also fixes what the
    // defaults look like: "window", "unknown" and empty strings.
    stopped.time = QDateTime(QDate(2027, 1, 2), QTime(0, 30, 5, 7), Qt::UTC);
    stopped.version = QStringLiteral("1.2.0");
    stopped.images = {image(Firmware::Cpu, QStringLiteral("cpu.img"), 0, 0)};
    stopped.phases = {phase(Firmware::Cpu, PhaseResult::Failed, UpdateFailure::Stopped),
        phase(Firmware::Fpga, PhaseResult::NotRun)};
    stopped.result = UpdateRecord::Result::Stopped;
    stopped.durationMs = 4398046511104; // 2^42, past 32 bits
    QTest::newRow("stop") << stopped << QByteArray(R"({"time":"2027-01-02T00:30:05.007Z","version":"1.2.0",
        "frontEnd":"window","model":"unknown","serial":"","before":{"cpu":"","fpga":""},
        "images":[{"phase":"CPU","name":"cpu.img","size":0,"crc32":"0x00000000"}],
        "phases":[{"phase":"CPU","result":"failed","cause":"stopped by the user"},
                  {"phase":"FPGA","result":"not run","cause":null}],
        "result":"stopped","durationMs":4398046511104})")
                          << QByteArrayList {R"("durationMs":4398046511104)", R"("size":0)"};

    // A repair whose started firmware never came up: the update's keys, its kind and how the load went.
    UpdateRecord repair = stopped;
    // Copied from the stopped record, so time, image and the unset fields carry over. The keys
    // "kind" and "bootLoader" are expected in this row and in none of the others.
    repair.frontEnd = UpdateRecord::FrontEnd::Cli;
    repair.kind = UpdateRecord::Kind::Repair;
    repair.bootLoad = {QStringLiteral("usb:1-4.2"), PhaseResult::Failed, RepairFailure::NothingAppeared};
    repair.phases = {phase(Firmware::Cpu, PhaseResult::NotRun), phase(Firmware::Fpga, PhaseResult::NotRun)};
    repair.result = UpdateRecord::Result::Failed;
    repair.durationMs = 10250;
    QTest::newRow("repair") << repair << QByteArray(R"({"time":"2027-01-02T00:30:05.007Z","version":"1.2.0",
        "frontEnd":"cli","kind":"repair","model":"unknown","serial":"","before":{"cpu":"","fpga":""},
        "bootLoader":{"path":"usb:1-4.2","result":"failed","cause":"no Q-PIX appeared"},
        "images":[{"phase":"CPU","name":"cpu.img","size":0,"crc32":"0x00000000"}],
        "phases":[{"phase":"CPU","result":"not run","cause":null},
                  {"phase":"FPGA","result":"not run","cause":null}],
        "result":"failed","durationMs":10250})")
                            << QByteArrayList {R"("kind":"repair")"};
}

void TestUpdateRecord::writtenLines()
{
    QFETCH(UpdateRecord, record);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArrayList, verbatim);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("updates.jsonl"));

    QVERIFY(appendUpdateRecord(record, path));

    const QByteArray line = contents(path);
    // The first line of a new file is exactly the serialised record, with no separator before it.
    QCOMPARE(line, toJsonLine(record));
    QVERIFY(line.endsWith('\n'));
    // With the check above, this shows that the one newline is the last byte, so a record never
    // spans lines.
    QCOMPARE(line.count('\n'), 1);
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QJsonObject wanted = parsed(expected);
    // A slip in the expected text would parse to an empty object; this stops the row there instead
    // of at a puzzling comparison.
    QVERIFY(!wanted.isEmpty());
    QCOMPARE(compact(document.object()), compact(wanted));
    for (const QByteArray &text : verbatim)
        QVERIFY2(line.contains(text), text.constData());
    // Read back as what it was; an update's line has no kind, as the lines of older versions have none.
    QCOMPARE(isRepairRecord(document.object()), record.kind == UpdateRecord::Kind::Repair);
}

void TestUpdateRecord::causes_data()
{
    QTest::addColumn<UpdateFailure>("cause");
    QTest::addColumn<QJsonValue>("expected");

    // A default QJsonValue is null, so None is expected as null and not as an empty string.
    QTest::newRow("none") << UpdateFailure::None << QJsonValue();
    QTest::newRow("device lost") << UpdateFailure::DeviceLost << QJsonValue("device left");
    QTest::newRow("no answer") << UpdateFailure::NoAnswer << QJsonValue("no answer");
    QTest::newRow("FU mode refused") << UpdateFailure::FUModeRefused << QJsonValue("FU mode refused");
    QTest::newRow("page refused") << UpdateFailure::PageRefused << QJsonValue("page refused");
    QTest::newRow("invalid image") << UpdateFailure::InvalidImage << QJsonValue("invalid image");
    QTest::newRow("stopped") << UpdateFailure::Stopped << QJsonValue("stopped by the user");
    QTest::newRow("second device") << UpdateFailure::SecondDevice << QJsonValue("second device");
}

void TestUpdateRecord::causes()
{
    QFETCH(UpdateFailure, cause);
    QFETCH(QJsonValue, expected);
    UpdateRecord record = failed();
    record.phases
        = {phase(Firmware::Cpu, PhaseResult::Failed, cause), phase(Firmware::Fpga, PhaseResult::NotRun)};

    const QJsonArray phases = parsed(toJsonLine(record)).value(QStringLiteral("phases")).toArray();

    QCOMPARE(phases.size(), 2);
    // The key is written even when the cause is null.
    QVERIFY(phases.at(0).toObject().contains(QStringLiteral("cause")));
    QCOMPARE(phases.at(0).toObject().value(QStringLiteral("cause")), expected);
    QCOMPARE(phases.at(1).toObject().value(QStringLiteral("cause")), QJsonValue());
}

void TestUpdateRecord::times_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QJsonValue>("expected");

    QTest::newRow("UTC") << QDateTime(QDate(2026, 12, 16), QTime(7, 40, 0, 123), Qt::UTC)
                         << QJsonValue("2026-12-16T07:40:00.123Z");
    // The milliseconds are written even when they are zero, so the text keeps its width.
    QTest::newRow("whole second") << QDateTime(QDate(2026, 12, 16), QTime(7, 40), Qt::UTC)
                                  << QJsonValue("2026-12-16T07:40:00.000Z");
    // Times are converted to UTC, which can change the date: 00:15 on 1 January at one hour east
    // is 23:15 on 31 December of the year before.
    QTest::newRow("east of UTC, across midnight") << QDateTime(QDate(2026, 1, 1), QTime(0, 15, 0, 9),
        Qt::OffsetFromUTC, 3600) << QJsonValue("2025-12-31T23:15:00.009Z");
    // The other direction: 20:00 at five hours west is 01:00 on the next day, here also in the
    // next month.
    QTest::newRow("west of UTC") << QDateTime(QDate(2026, 6, 30), QTime(20, 0, 0, 999), Qt::OffsetFromUTC,
        -5 * 3600) << QJsonValue("2026-07-01T01:00:00.999Z");
    QTest::newRow("invalid") << QDateTime() << QJsonValue();
}

void TestUpdateRecord::times()
{
    QFETCH(QDateTime, time);
    QFETCH(QJsonValue, expected);
    UpdateRecord record = succeeded();
    record.time = time;

    const QJsonObject object = parsed(toJsonLine(record));

    QVERIFY(object.contains(QStringLiteral("time")));
    QCOMPARE(object.value(QStringLiteral("time")), expected);
}

void TestUpdateRecord::awkwardTextStaysOnOneLine_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("quotes and backslashes") << QStringLiteral(R"(a"b\c\"d)");
    QTest::newRow("line breaks") << QStringLiteral("one\ntwo\r\nthree\n");
    static const char control[] = "tab\tnul\0bell\a\x1f";
    // The length comes from sizeof because the text contains a zero byte, at which a plain
    // conversion would stop; the 1 taken off is the terminator.
    QTest::newRow("control characters") << QString::fromUtf8(control, sizeof control - 1);
    // Characters of two, three and four bytes in UTF-8; the last one takes a surrogate pair in a
    // QString.
    QTest::newRow("beyond ASCII") << QString::fromUtf8(
        "Qualit\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xba");
    // Written without escaping, this would close the string and add a result of its own. The last
    // check of the test sees that the result is still "failed".
    QTest::newRow("looks like JSON") << QStringLiteral(R"(","result":"succeeded"})");
}

void TestUpdateRecord::awkwardTextStaysOnOneLine()
{
    QFETCH(QString, text);
    UpdateRecord record = failed();
    record.version = text;
    record.model = text;
    record.serial = text;
    record.before = {text, text};
    record.images = {image(Firmware::Cpu, text, 1, 1)};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("updates.jsonl"));

    QVERIFY(appendUpdateRecord(record, path));

    const QByteArray line = contents(path);
    QCOMPARE(line.count('\n'), 1);
    QVERIFY(line.endsWith('\n'));
    // The line breaks of the text must be escaped, carriage returns too, or one record would look
    // like several lines.
    QVERIFY(!line.contains('\r'));
    // Starts at -1, so the comparison with 0 also shows that the reader set it.
    int skipped = -1;
    const QVector<QJsonObject> records = readUpdateRecords(path, &skipped);
    QCOMPARE(skipped, 0);
    QCOMPARE(records.size(), 1);
    const QJsonObject object = records.first();
    for (const char *key : {"version", "model", "serial"})
        QCOMPARE(object.value(QLatin1String(key)).toString(), text);
    QCOMPARE(
        object.value(QStringLiteral("before")).toObject().value(QStringLiteral("fpga")).toString(), text);
    QCOMPARE(object.value(QStringLiteral("images"))
                 .toArray()
                 .at(0)
                 .toObject()
                 .value(QStringLiteral("name"))
                 .toString(),
        text);
    QCOMPARE(object.value(QStringLiteral("result")).toString(), QStringLiteral("failed"));
}

void TestUpdateRecord::imageEntries_data()
{
    QTest::addColumn<Firmware>("firmware");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("crc");
    QTest::addColumn<QString>("crcText");

    QTest::newRow("check value") << Firmware::Cpu << QStringLiteral("Q-PIX_1_02.img")
                                 << QByteArray("123456789") << quint32(0xcbf43926)
                                 << QStringLiteral("0xcbf43926");
    // The CRC of "62" starts with zeros, which shows that the text is filled up to eight digits.
    QTest::newRow("leading zeros") << Firmware::Fpga << QStringLiteral("fpga.img") << QByteArray("62")
                                   << quint32(0x0012d20a) << QStringLiteral("0x0012d20a");
    QTest::newRow("empty") << Firmware::Cpu << QStringLiteral("empty.img") << QByteArray() << quint32(0)
                           << QStringLiteral("0x00000000");
    // Longer than one read, so the file's CRC is chained across reads.
    QByteArray large(200000, '\0');
    // Adding i / 251 shifts the pattern a little every 251 bytes, so it does not simply repeat
    // every 256 and a block read twice or left out changes the CRC.
    for (int i = 0; i < large.size(); ++i)
        large[i] = char((i * 7 + i / 251) & 0xff);
    QTest::newRow("several reads") << Firmware::Fpga << QStringLiteral("Q-PIX FPGA 2.00.img") << large
                                   << quint32(0xad4bc2f8) << QStringLiteral("0xad4bc2f8");
}

void TestUpdateRecord::imageEntries()
{
    QFETCH(Firmware, firmware);
    QFETCH(QString, fileName);
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, crc);
    QFETCH(QString, crcText);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The image lies in a subfolder so the test can see that the record holds the file name alone,
    // without its path.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("images")));
    const QString path = dir.filePath(QStringLiteral("images/") + fileName);
    QVERIFY(writeFile(path, bytes));

    // One overload gets the bytes from the caller, the other reads the file itself. Both entries
    // go through the same checks and so must agree.
    const UpdateRecord::Image fromBytes = updateRecordImage(firmware, path, bytes);
    const UpdateRecord::Image fromFile = updateRecordImage(firmware, path);

    for (const UpdateRecord::Image &entry : {fromBytes, fromFile}) {
        QCOMPARE(entry.phase, firmware);
        QCOMPARE(entry.name, fileName);
        QCOMPARE(entry.size, qint64(bytes.size()));
        QCOMPARE(entry.crc32, crc);
        UpdateRecord record = succeeded();
        record.images = {entry};
        const QJsonObject written
            = parsed(toJsonLine(record)).value(QStringLiteral("images")).toArray().at(0).toObject();
        // keys() returns the names sorted, so the list is alphabetical and not in the order of the
        // line. It also shows that there are no further keys.
        QCOMPARE(written.keys(),
            (QStringList {QStringLiteral("crc32"), QStringLiteral("name"), QStringLiteral("phase"),
                QStringLiteral("size")}));
        QCOMPARE(written.value(QStringLiteral("phase")).toString(),
            firmware == Firmware::Cpu ? QStringLiteral("CPU") : QStringLiteral("FPGA"));
        QCOMPARE(written.value(QStringLiteral("name")).toString(), fileName);
        QCOMPARE(written.value(QStringLiteral("size")).toDouble(), double(bytes.size()));
        QCOMPARE(written.value(QStringLiteral("crc32")).toString(), crcText);
    }
}

void TestUpdateRecord::unreadableImageIsWrittenAsUnknown()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A file that does not exist and a folder: neither has bytes to read, but both still have a
    // name to record.
    const QStringList paths {dir.filePath(QStringLiteral("missing.img")), dir.path()};

    for (const QString &path : paths) {
        const UpdateRecord::Image entry = updateRecordImage(Firmware::Fpga, path);
        QCOMPARE(entry.name, QFileInfo(path).fileName());
        // A negative size marks the image as unread. It is written as null for both size and CRC,
        // unlike an empty file, which has size 0 and CRC 0x00000000.
        QVERIFY(entry.size < 0);
        UpdateRecord record = succeeded();
        record.images = {entry};
        const QJsonObject written
            = parsed(toJsonLine(record)).value(QStringLiteral("images")).toArray().at(0).toObject();
        QCOMPARE(written.value(QStringLiteral("name")).toString(), QFileInfo(path).fileName());
        QVERIFY(written.contains(QStringLiteral("size")));
        QVERIFY(written.value(QStringLiteral("size")).isNull());
        QVERIFY(written.contains(QStringLiteral("crc32")));
        QVERIFY(written.value(QStringLiteral("crc32")).isNull());
    }
}

void TestUpdateRecord::unwritablePlaceChangesNothing_data()
{
    QTest::addColumn<Obstacle>("obstacle");

    QTest::newRow("no path") << Obstacle::EmptyPath;
    QTest::newRow("parent is a file") << Obstacle::ParentIsFile;
    QTest::newRow("grandparent is a file") << Obstacle::GrandparentIsFile;
    QTest::newRow("record is a folder") << Obstacle::TargetIsFolder;
    QTest::newRow("record is a FIFO") << Obstacle::TargetIsFifo;
    QTest::newRow("folder locked") << Obstacle::LockedFolder;
}

void TestUpdateRecord::unwritablePlaceChangesNothing()
{
    QFETCH(Obstacle, obstacle);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Serves as the file that blocks the path in two of the cases, and in all of them as content
    // that must survive.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("plain")), "keep me"));
    QString path;
    switch (obstacle) {
    case Obstacle::EmptyPath:
        // The path stays empty; the append has to refuse it.
        break;
    case Obstacle::ParentIsFile:
        path = dir.filePath(QStringLiteral("plain/updates.jsonl"));
        break;
    case Obstacle::GrandparentIsFile:
        path = dir.filePath(QStringLiteral("plain/sub/updates.jsonl"));
        break;
    case Obstacle::TargetIsFolder:
        path = dir.filePath(QStringLiteral("updates.jsonl"));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("updates.jsonl")));
        break;
    case Obstacle::TargetIsFifo:
        path = dir.filePath(QStringLiteral("updates.jsonl"));
        // Opening a FIFO for writing normally blocks until a reader comes, so the append has to
        // refuse it without waiting for one.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        break;
    case Obstacle::LockedFolder:
        // Root may enter a folder of mode 0, so the append would succeed and the case would prove
        // nothing.
        if (::geteuid() == 0)
            QSKIP("Folder modes do not stop root");
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("locked")));
        QCOMPARE(::chmod(QFile::encodeName(dir.filePath(QStringLiteral("locked"))).constData(), 0), 0);
        path = dir.filePath(QStringLiteral("locked/updates.jsonl"));
        break;
    }
    // Taken once the obstacle is in place, so the two snapshots can differ only by what the append
    // did.
    const auto before = snapshot(dir.path());

    const bool written = appendUpdateRecord(succeeded(), path);

    const auto after = snapshot(dir.path());
    // The folder is unlocked after the second snapshot, so mode 0 is in both, but before the
    // checks, because a failed check returns at once and the temporary folder still has to be
    // removed.
    if (obstacle == Obstacle::LockedFolder)
        ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("locked"))).constData(), 0700);
    QVERIFY(!written);
    QCOMPARE(after, before);
}

void TestUpdateRecord::fullDiskKeepsEarlierLines_data()
{
    QTest::addColumn<int>("room");

    QTest::newRow("no room") << 0;
    QTest::newRow("room for part of the line") << 10;
}

// A file size limit stands in for a full disk: the write fails, or is cut short.
void TestUpdateRecord::fullDiskKeepsEarlierLines()
{
    QFETCH(int, room);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("updates.jsonl"));
    const QByteArray earlier = toJsonLine(succeeded());
    QVERIFY(writeFile(path, earlier));

    // Starts as true, so the check below needs the append itself to report the failure.
    bool written = true;
    {
        // The limit is the present size plus the room: with 0 no byte of the new line fits, with
        // 10 its first ten do. The block ends right after the append, so later writes are free of
        // the limit.
        const FileSizeLimit limit(rlim_t(earlier.size() + room));
        QVERIFY(limit.active);
        written = appendUpdateRecord(failed(), path);
    }

    QVERIFY(!written);
    const QByteArray damaged = contents(path);
    // The earlier line is untouched, and whatever did fit stays in the file. With no room the file
    // is the same as before.
    QCOMPARE(damaged, earlier + toJsonLine(failed()).left(room));

    // The next record still gets a line of its own, and only the cut line is lost.
    QVERIFY(appendUpdateRecord(failed(), path));
    // After a cut line the file does not end in a newline, so the next append puts one first. With
    // no room the file still ends with the earlier line's newline and nothing is added.
    const QByteArray separator = room > 0 ? QByteArray("\n") : QByteArray();
    QCOMPARE(contents(path), damaged + separator + toJsonLine(failed()));
    int skipped = -1;
    const QVector<QJsonObject> records = readUpdateRecords(path, &skipped);
    // The ten-byte piece has become a line of its own that does not parse, so the reader skips it
    // and counts it.
    QCOMPARE(skipped, room > 0 ? 1 : 0);
    QCOMPARE(records.size(), 2);
    QCOMPARE(compact(records.at(0)), compact(parsed(earlier)));
    QCOMPARE(compact(records.at(1)), compact(parsed(toJsonLine(failed()))));
}

void TestUpdateRecord::damagedFileKeepsItsLines_data()
{
    const QByteArray first = toJsonLine(succeeded());
    const QByteArray second = toJsonLine(failed());

    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<QByteArrayList>("goodLines");
    QTest::addColumn<int>("damagedLines");

    QTest::newRow("empty file") << QByteArray() << QByteArrayList() << 0;
    QTest::newRow("intact") << first + second << QByteArrayList {first, second} << 0;
    QTest::newRow("last line cut") << first + second.left(second.size() / 2) << QByteArrayList {first} << 1;
    QTest::newRow("only a cut line") << QByteArray(R"({"time")") << QByteArrayList() << 1;
    // Three damaged lines: the word, the line of binary bytes, and the unfinished object at the
    // end. The binary line needs its explicit length because it begins with a zero byte.
    QTest::newRow("garbage between lines")
        << first + "garbage\n" + QByteArray("\0\x01\xff\n", 4) + second + R"({"cut":)"
        << QByteArrayList {first, second} << 3;
    // All four lines parse as JSON, but a record has to be an object, so they count as damaged.
    QTest::newRow("JSON that is no object")
        << QByteArray("[1,2]\n42\n\"text\"\nnull\n") + first << QByteArrayList {first} << 4;
    // Empty lines and lines of spaces are passed over without being counted as damaged.
    QTest::newRow("blank lines") << "\n\n" + first + "   \n" << QByteArrayList {first} << 0;
    // A last line that lacks just its newline is still a whole record. The append supplies the
    // newline, so nothing is lost and nothing is counted.
    QTest::newRow("complete line without newline")
        << first + second.chopped(1) << QByteArrayList {first, second} << 0;
}

void TestUpdateRecord::damagedFileKeepsItsLines()
{
    QFETCH(QByteArray, existing);
    QFETCH(QByteArrayList, goodLines);
    QFETCH(int, damagedLines);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("updates.jsonl"));
    QVERIFY(writeFile(path, existing));
    UpdateRecord record = failed();
    // No other record in the file has the result "stopped", so the last check cannot mistake an
    // older line for the new one.
    record.result = UpdateRecord::Result::Stopped;

    QVERIFY(appendUpdateRecord(record, path));

    const QByteArray now = contents(path);
    // The old bytes stay as they are, garbage included; an append repairs nothing but the missing
    // line end.
    QVERIFY(now.startsWith(existing));
    const bool cut = !existing.isEmpty() && !existing.endsWith('\n');
    QCOMPARE(now.mid(existing.size()), (cut ? QByteArray("\n") : QByteArray()) + toJsonLine(record));
    int skipped = -1;
    const QVector<QJsonObject> records = readUpdateRecords(path, &skipped);
    QCOMPARE(skipped, damagedLines);
    // The good lines keep their order and the new record comes after them.
    QCOMPARE(records.size(), goodLines.size() + 1);
    for (int i = 0; i < goodLines.size(); ++i)
        QCOMPARE(compact(records.at(i)), compact(parsed(goodLines.at(i))));
    QCOMPARE(records.last().value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
}

void TestUpdateRecord::readerOfNothing_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("missing") << QStringLiteral("missing.jsonl");
    QTest::newRow("folder") << QStringLiteral("folder");
    // Opening such a FIFO for reading would normally block, so the reader has to give up on it
    // without hanging.
    QTest::newRow("FIFO without a writer") << QStringLiteral("fifo");
}

void TestUpdateRecord::readerOfNothing()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);

    int skipped = -1;
    const QVector<QJsonObject> records = readUpdateRecords(dir.filePath(name), &skipped);

    QVERIFY(records.isEmpty());
    // Where there is nothing to read, no line counts as damaged: the count must be set to 0, not
    // left at -1.
    QCOMPARE(skipped, 0);
}

void TestUpdateRecord::newFolderIsPrivate_data()
{
    QTest::addColumn<int>("mask");

    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 022") << 022;
    // This mask takes away the owner's write permission as well. A folder requested with 0700
    // would come out as 0500, and no file could be created in it, so its mode has to be set apart
    // from the umask.
    QTest::newRow("umask 277") << 0277;
}

void TestUpdateRecord::newFolderIsPrivate()
{
    QFETCH(int, mask);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Gives the outer folder a mode other than 0700, so a change to a folder that already existed
    // would show.
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString path = dir.filePath(QStringLiteral("share/qpix/updates.jsonl"));

    bool written = false;
    {
        // The guard covers the append alone; the checks run under the old mask again.
        const UmaskGuard guard(mode_t(mask & 0777));
        written = appendUpdateRecord(succeeded(), path);
    }

    QVERIFY(written);
    QCOMPARE(modeOf(dir.path()), mode_t(0755));
    // Both folders missing from the path are created, and each is open to its owner alone.
    QCOMPARE(modeOf(dir.filePath(QStringLiteral("share"))), mode_t(0700));
    QCOMPARE(modeOf(dir.filePath(QStringLiteral("share/qpix"))), mode_t(0700));
    // Checked just for mask 0, where the mode is what the append asked for. Another mask may take
    // more away: 277 would turn 0600 into 0400.
    if (mask == 0)
        QCOMPARE(modeOf(path), mode_t(0600));
    QCOMPARE(contents(path), toJsonLine(succeeded()));
}

void TestUpdateRecord::existingModesAreKept()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("shared")));
    const QString folder = dir.filePath(QStringLiteral("shared"));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    const QString existing = folder + QStringLiteral("/old.jsonl");
    QVERIFY(writeFile(existing, toJsonLine(succeeded())));
    QCOMPARE(::chmod(QFile::encodeName(existing).constData(), 0644), 0);
    const QString fresh = folder + QStringLiteral("/new.jsonl");

    // With a mask of 0, the private mode of the new file can come only from the append itself.
    const UmaskGuard guard(0);
    QVERIFY(appendUpdateRecord(failed(), existing));
    QVERIFY(appendUpdateRecord(failed(), fresh));

    QCOMPARE(modeOf(folder), mode_t(0755));
    // A file that others may read stays readable to them: 0600 is for files the append creates,
    // not for those it finds.
    QCOMPARE(modeOf(existing), mode_t(0644));
    QCOMPARE(modeOf(fresh), mode_t(0600));
    QCOMPARE(contents(existing), toJsonLine(succeeded()) + toJsonLine(failed()));
}

void TestUpdateRecord::defaultPathIsInAppLocalData()
{
    // Asked for under the test mode set in initTestCase(), as the default path is below. Both
    // paths are compared as text, and no file is created.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QVERIFY(!folder.isEmpty());

    const QString path = defaultUpdateRecordPath();

    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("updates.jsonl"));
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(folder).absoluteFilePath());
}

// As no window is needed, the tests run with a QCoreApplication; the moc output for the class
// above is included behind it.
QTEST_GUILESS_MAIN(TestUpdateRecord)
#include "tst_updaterecord.moc"
