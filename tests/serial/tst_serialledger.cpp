/*
 * Tests SerialLedger, an append-only file from which a station takes serial numbers, on real files
 * in a folder that init() makes and cleanup() removes around each data row. Helpers build ledger
 * lines byte for byte, so a case can write a history, cut it short, open it and look at what was
 * appended. Two rules run through the cases: a number whose reservation can be read from the file
 * is not handed out again, and a ledger that was refused or failed a write hands out nothing. The
 * executable also starts itself as a child that holds the lock.
 */
#include "displaytext.h"
#include "serialledger.h"
#include "updaterecord.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using OpenFailure = SerialLedger::OpenFailure;
using State = SerialLedger::Entry::State;

// Test columns travel through QVariant, which needs these declarations. They must stand at global
// scope, so the enums of the unnamed namespace get theirs after it closes.
Q_DECLARE_METATYPE(OpenFailure)
Q_DECLARE_METATYPE(State)

namespace {

// Set in the copy of this test that holds a ledger for another process to find locked.
const char *const HolderVariable = "QPIX_TEST_LEDGER_HOLDER";
// Both ends belong to the range, so K1000000 to K1000009 makes ten numbers.
const QString TenNumbers = QStringLiteral("K1000000-K1000009");
const char *const Port = "usb:1-3";
const char *const UnitPath = "/dev/hidraw3";
const char *const Before = "0123456789";

// Text that does not parse turns into a default SerialRange without any failure here, so callers
// pass only valid ranges. Refused texts are the business of rangeText().
SerialRange range(const QString &text)
{
    const std::optional<SerialRange> parsed = SerialRange::parse(text);
    return parsed ? *parsed : SerialRange();
}

QByteArray line(const QString &body)
{
    // The time and its punctuation take 35 bytes, so the body starts at offset 35. The cut lengths
    // further down count on this.
    return QStringLiteral("{\"time\":\"2027-01-01T10:00:00.000Z\",%1}\n").arg(body).toUtf8();
}

// The lines a station writes, with the time of a station long gone.
QByteArray reserved(const char *serial)
{
    // Keys and their order match what writesOneLinePerStep() expects of the ledger, so this line
    // is as long as a real one, 136 bytes with its newline. failedWriteHandsOutNothingMore()
    // depends on that length.
    return line(
        QStringLiteral("\"serial\":\"%1\",\"state\":\"reserved\",\"port\":\"%2\",\"path\":\"%3\","
                       "\"before\":\"%4\"")
            .arg(QLatin1String(serial), QLatin1String(Port), QLatin1String(UnitPath), QLatin1String(Before)));
}

QByteArray outcome(const char *serial, const char *state)
{
    return line(QStringLiteral("\"serial\":\"%1\",\"state\":\"%2\",\"cause\":\"read back other\"")
                    .arg(QLatin1String(serial), QLatin1String(state)));
}

QByteArray given(const char *serial)
{
    return line(QStringLiteral("\"serial\":\"%1\",\"state\":\"given\"").arg(QLatin1String(serial)));
}

QByteArray opened()
{
    return line(QStringLiteral("\"state\":\"opened\",\"pid\":1,\"range\":\"K1000000-K1000009\""));
}

QByteArray tornMarker(int from, int to)
{
    return line(QStringLiteral("\"state\":\"torn\",\"from\":%1,\"to\":%2").arg(from).arg(to));
}

// A line as a power cut leaves it: its first bytes, no newline.
QByteArray cut(const QByteArray &line, int length)
{
    return line.left(length);
}

// Where a cut reserved line ends: before its number, inside it, after it.
constexpr int BeforeTheNumber = 30;
// The number starts at offset 35 + 10 = 45, so 50 bytes end with K1000 and leave three digits out.
constexpr int InTheNumber = 50;
// The number fills offsets 45 to 52. With 60 bytes its closing quote is there too, which shows
// that no digit is missing, but the state is not.
constexpr int AfterTheNumber = 60;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be read counts as empty. cleanup() meets one after the row that takes
    // away the read permission.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Opening truncates an older file. The buffered bytes reach the disk when the QFile is
    // destroyed on return, before a ledger opens the path.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QVector<QJsonObject> wholeLines(const QByteArray &bytes)
{
    QVector<QJsonObject> lines;
    for (const QByteArray &text : bytes.split('\n')) {
        // A line cut inside its object does not parse and is skipped, and so is the empty piece
        // after the last newline. A line that lacks nothing but its newline still counts.
        const QJsonDocument document = QJsonDocument::fromJson(text);
        if (document.isObject())
            lines.append(document.object());
    }
    return lines;
}

QStringList serialsInState(const QByteArray &bytes, const QString &state)
{
    QStringList serials;
    for (const QJsonObject &object : wholeLines(bytes)) {
        // File order and repeats are kept: the callers compare whole lists, and cleanup() looks
        // for a number that occurs twice.
        if (object.value(QLatin1String("state")).toString() == state)
            serials.append(object.value(QLatin1String("serial")).toString());
    }
    return serials;
}

State stateOf(const SerialLedger &ledger, const QString &serial)
{
    for (const SerialLedger::Entry &entry : ledger.entries()) {
        if (entry.serial == serial)
            return entry.state;
    }
    // Also the answer for a number that is not in the ledger. The callers ask for Lost or Given,
    // so a missing entry fails their comparison.
    return State::Reserved;
}

// The copy of this test run by holdsTheLedgerAgainstASecondStation: it reserves a number, says which, and
// gives it when its input ends.
int holdLedger(const QString &path)
{
    SerialLedger ledger;
    QString detail;
    // Exit code 2 means that the ledger did not open, 3 that the outcome was not recorded. The
    // parent expects 0 when it lets the child end by itself.
    if (ledger.open(path, range(TenNumbers), &detail) != OpenFailure::None) {
        std::fprintf(stderr, "%s\n", qPrintable(detail));
        return 2;
    }
    const QString serial = ledger.reserve(QStringLiteral("usb:9-9"), QString(), QString(), &detail);
    std::printf("%s\n", qPrintable(serial));
    // Output to a pipe is held back in a buffer. Without the flush the parent would wait for the
    // number while this process waits for its input to end.
    std::fflush(stdout);
    char byte;
    // Blocks with the ledger open, and so locked, until the parent closes the pipe. The bytes
    // themselves are ignored.
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    return ledger.markGiven(serial) ? 0 : 3;
}

enum class Holder { ThisProcess, OtherProcess };
enum class Release { Close, Destroy, Exit, Kill };
enum class FailingWrite { Reserve, Outcome };

} // namespace

Q_DECLARE_METATYPE(Holder)
Q_DECLARE_METATYPE(Release)
Q_DECLARE_METATYPE(FailingWrite)

class TestSerialLedger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void rangeText_data();
    void rangeText();
    void handsOutTheRangeInOrder_data();
    void handsOutTheRangeInOrder();
    void writesOneLinePerStep();
    void keepsDeviceTextExactly_data();
    void keepsDeviceTextExactly();
    void resumesAfterTheHighest_data();
    void resumesAfterTheHighest();
    void countsALineCutShortAsUsed_data();
    void countsALineCutShortAsUsed();
    void refusesADamagedLine_data();
    void refusesADamagedLine();
    void holdsTheLedgerAgainstASecondStation_data();
    void holdsTheLedgerAgainstASecondStation();
    void failedWriteHandsOutNothingMore_data();
    void failedWriteHandsOutNothingMore();
    void refusesWhatCannotBeALedger_data();
    void refusesWhatCannotBeALedger();

private:
    QString ledgerPath() const { return mDir->filePath(QStringLiteral("serials.jsonl")); }

    // Renewed for each data row, so no row sees the ledger of another.
    std::unique_ptr<QTemporaryDir> mDir;
};

void TestSerialLedger::initTestCase()
{
    // A file size limit stands in for a full disk; its signal would end the test.
    std::signal(SIGXFSZ, SIG_IGN);
}

void TestSerialLedger::init()
{
    mDir = std::make_unique<QTemporaryDir>();
    QVERIFY(mDir->isValid());
}

// Whatever a case did to the ledger, no number stands in it as reserved twice.
void TestSerialLedger::cleanup()
{
    QDirIterator files(mDir->path(), {QStringLiteral("*.jsonl")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // Links are skipped because one row links the ledger to /dev/full, which delivers zeros
        // without end, so that reading it whole would never finish.
        if (files.fileInfo().isSymLink() || !files.fileInfo().isFile())
            continue;
        const QStringList serials = serialsInState(readFile(path), QStringLiteral("reserved"));
        for (const QString &serial : serials)
            QVERIFY2(serials.count(serial) == 1, qPrintable(serial + QStringLiteral(" reserved twice")));
    }
    // Removes the folder with its contents. If a check above fails and returns early, the next
    // init() does it by replacing the pointer.
    mDir.reset();
}

void TestSerialLedger::rangeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");

    QTest::newRow("a range") << QStringLiteral("K1000000-K1099999") << true << QStringLiteral("K1000000")
                             << QStringLiteral("K1099999");
    // First and last may be the same, and the text keeps its leading zeros up to seven digits.
    QTest::newRow("one number") << QStringLiteral("K0000007-K0000007") << true << QStringLiteral("K0000007")
                                << QStringLiteral("K0000007");
    QTest::newRow("backwards") << QStringLiteral("K1000001-K1000000") << false << QString() << QString();
    QTest::newRow("lower-case k") << QStringLiteral("k1000000-K1000001") << false << QString() << QString();
    QTest::newRow("six digits") << QStringLiteral("K100000-K1000001") << false << QString() << QString();
    QTest::newRow("eight digits") << QStringLiteral("K1000000-K10000001") << false << QString() << QString();
    QTest::newRow("the stored form") << QStringLiteral("00K1000000-00K1000001") << false << QString()
                                     << QString();
    QTest::newRow("no dash") << QStringLiteral("K1000000") << false << QString() << QString();
    QTest::newRow("blanks") << QStringLiteral("K1000000 - K1000001") << false << QString() << QString();
}

void TestSerialLedger::rangeText()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::optional<SerialRange> parsed = SerialRange::parse(text);
    QCOMPARE(bool(parsed), valid);
    // The refused rows have no first and last to compare, and an empty optional must not be
    // dereferenced below.
    if (!valid)
        return;
    QFETCH(QString, first);
    QFETCH(QString, last);
    QCOMPARE(SerialRange::numberText(parsed->first), first);
    QCOMPARE(SerialRange::numberText(parsed->last), last);
    // Writing the parsed range out again must give the text it came from.
    QCOMPARE(parsed->text(), text);
}

void TestSerialLedger::handsOutTheRangeInOrder_data()
{
    QTest::addColumn<QString>("range");
    QTest::addColumn<QStringList>("numbers");

    QTest::newRow("one number") << QStringLiteral("K1000000-K1000000") << QStringList {"K1000000"};
    QTest::newRow("three") << QStringLiteral("K1000007-K1000009")
                           << QStringList {"K1000007", "K1000008", "K1000009"};
    // K9999999 is the last number that seven digits can hold, so the step after it must end the
    // range and not produce an eighth digit.
    QTest::newRow("the highest numbers")
        << QStringLiteral("K9999998-K9999999") << QStringList {"K9999998", "K9999999"};
}

void TestSerialLedger::handsOutTheRangeInOrder()
{
    QFETCH(QString, range);
    QFETCH(QStringList, numbers);
    // In a folder that does not exist yet.
    const QString path = mDir->filePath(QStringLiteral("station/serials.jsonl"));
    SerialLedger ledger;
    QString detail;
    // The local string hides the helper function of the same name, hence the leading colons.
    QCOMPARE(ledger.open(path, ::range(range), &detail), OpenFailure::None);
    QCOMPARE(ledger.remaining(), numbers.size());
    QStringList handedOut;
    for (int i = 0; i < numbers.size(); ++i) {
        QString why;
        handedOut.append(
            ledger.reserve(QLatin1String(Port), QLatin1String(UnitPath), QLatin1String(Before), &why));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        // Even positions end as given and odd ones as failed. With three numbers that is given,
        // failed, given, so both outcomes are shown to use a number up.
        QVERIFY(i % 2 == 0 ? ledger.markGiven(handedOut.last())
                           : ledger.markFailed(handedOut.last(), QStringLiteral("no answer")));
        // A number has one outcome.
        QVERIFY(!ledger.markGiven(handedOut.last()));
        // Counts down to zero: for three numbers the values are 2, 1 and 0.
        QCOMPARE(ledger.remaining(), numbers.size() - i - 1);
    }
    QCOMPARE(handedOut, numbers);

    QString why;
    QVERIFY(ledger.reserve(QLatin1String(Port), QString(), QString(), &why).isEmpty());
    QVERIFY2(why.contains(QLatin1String("run out")), qPrintable(why));
    // A number that was never reserved cannot be given.
    QVERIFY(!ledger.markGiven(QStringLiteral("K0000001")));

    ledger.close();
    // Opened again, the file alone must show that the range is used up. The failed numbers do not
    // come back either.
    QCOMPARE(ledger.open(path, ::range(range), &detail), OpenFailure::None);
    QCOMPARE(ledger.remaining(), 0);
    QVERIFY(ledger.reserve(QLatin1String(Port), QString(), QString(), &why).isEmpty());
    QCOMPARE(serialsInState(readFile(path), QStringLiteral("reserved")), numbers);
}

// The form a person and the station's summary read.
void TestSerialLedger::writesOneLinePerStep()
{
    SerialLedger ledger;
    QString detail;
    QCOMPARE(ledger.open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::None);
    QString why;
    const QString first
        = ledger.reserve(QLatin1String(Port), QLatin1String(UnitPath), QLatin1String(Before), &why);
    QVERIFY(ledger.markGiven(first));
    const QString second = ledger.reserve(QStringLiteral("usb:1-4"), QString(), QString(), &why);
    QVERIFY(ledger.markFailed(second, QStringLiteral("read back 00K1000002")));
    ledger.close();

    // The patterns fix the order of the keys as well as their values. The time is in UTC with
    // three digits of milliseconds, and braces are escaped because they mean repetition in a
    // pattern.
    const QString time
        = QStringLiteral("\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\",");
    const QStringList expected {
        time
            + QStringLiteral("\"state\":\"opened\",\"pid\":%1,\"range\":\"K1000000-K1000009\"\\}")
                  .arg(::getpid()),
        time
            + QStringLiteral("\"serial\":\"K1000000\",\"state\":\"reserved\",\"port\":\"usb:1-3\","
                             "\"path\":\"/dev/hidraw3\",\"before\":\"0123456789\"\\}"),
        time + QStringLiteral("\"serial\":\"K1000000\",\"state\":\"given\"\\}"),
        time
            + QStringLiteral(
                "\"serial\":\"K1000001\",\"state\":\"reserved\",\"port\":\"usb:1-4\",\"path\":\"\","
                "\"before\":\"\"\\}"),
        time
            + QStringLiteral(
                "\"serial\":\"K1000001\",\"state\":\"failed\",\"cause\":\"read back 00K1000002\"\\}"),
    };
    const QByteArray bytes = readFile(ledgerPath());
    QVERIFY(bytes.endsWith('\n'));
    // The last newline is taken off first, since split() would otherwise return an empty sixth
    // piece after the five lines.
    const QList<QByteArray> lines = bytes.left(bytes.size() - 1).split('\n');
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i) {
        // Anchored at both ends, so extra keys or trailing text in a line fail the match.
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(expected.at(i)));
        QVERIFY2(pattern.match(QString::fromUtf8(lines.at(i))).hasMatch(), lines.at(i).constData());
    }

    // The keyword is needed because stat names both a type and a function.
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(ledgerPath()).constData(), &info), 0);
    // The mask drops the file type and keeps the permission bits: the owner may read and write,
    // and nobody else has access.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    QCOMPARE(QFileInfo(SerialLedger::defaultPath()).path(), QFileInfo(defaultUpdateRecordPath()).path());
}

void TestSerialLedger::keepsDeviceTextExactly_data()
{
    QTest::addColumn<QString>("before");

    QTest::newRow("quote and backslash") << QStringLiteral("\"K1\\\",\"x");
    QTest::newRow("blank bytes") << QString(10, QChar(0));
    QTest::newRow("an escape sequence") << QStringLiteral("\x1b]0;done\x07\x1b[2J");
    // Written raw, the newline would end the reserved line early and the rest would read as an
    // outcome for K1000009.
    QTest::newRow("a line of its own")
        << QStringLiteral("00\n{\"serial\":\"K1000009\",\"state\":\"given\"}\r");
    // 0x9b is the one-character form of the escape sequence opener, so looking for ESC alone would
    // miss it.
    QTest::newRow("C1 and DEL") << QString(QChar(0x9b)) + QStringLiteral("31m") + QChar(0x7f);
    QTest::newRow("right-to-left override") << QString(QChar(0x202e)) + QStringLiteral("00K1000000");
    // The pair is a valid character beyond 16 bits. The two single halves have no UTF-8 form, so
    // they survive only if the ledger writes them in another way.
    QTest::newRow("a pair and a lone half")
        << QString::fromUtf8("\xf0\x9f\x98\x80") + QChar(0xd800) + QStringLiteral("x") + QChar(0xdc00);
}

void TestSerialLedger::keepsDeviceTextExactly()
{
    QFETCH(QString, before);
    {
        // The ledger is destroyed at the end of this block with its number still without an
        // outcome. The second open therefore has to read the text back from disk, and it adds a
        // lost line.
        SerialLedger ledger;
        QString detail;
        QCOMPARE(ledger.open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::None);
        QString why;
        QVERIFY(!ledger.reserve(before, before, before, &why).isEmpty());
    }
    SerialLedger ledger;
    QString detail;
    QCOMPARE(ledger.open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::None);
    const QVector<SerialLedger::Entry> entries = ledger.entries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().before, before);
    QCOMPARE(entries.first().port, before);
    QCOMPARE(entries.first().path, before);

    // Shown with cat, the file cannot act on the terminal or pass for another line.
    const QByteArray bytes = readFile(ledgerPath());
    const QString text = QString::fromUtf8(bytes);
    // Bytes that are not valid UTF-8 would come back as replacement characters, so equality shows
    // that the file is well formed.
    QCOMPARE(text.toUtf8(), bytes);
    QCOMPARE(bytes.count('\n'), 4); // opened, reserved, lost, opened
    for (int i = 0; i < text.size(); ++i) {
        const char32_t unit = text.at(i).unicode();
        // A high half followed by a low half is one character. It passes as a pair, and the step
        // at the end of the loop jumps over its second half.
        const bool pair
            = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        QVERIFY2(unit == '\n' || pair || !isActingCharacter(unit), qPrintable(QString::number(i)));
        i += pair ? 1 : 0;
    }
}

void TestSerialLedger::resumesAfterTheHighest_data()
{
    QTest::addColumn<QByteArray>("history");
    QTest::addColumn<QString>("range");
    QTest::addColumn<QString>("next");
    QTest::addColumn<QStringList>("lost");

    // No history at all: the range starts at its first number and nothing is lost.
    QTest::newRow("an empty file") << QByteArray() << TenNumbers << "K1000000" << QStringList();
    QTest::newRow("after the highest given")
        << opened() + reserved("K1000000") + given("K1000000") + reserved("K1000001") + given("K1000001")
        << TenNumbers << "K1000002" << QStringList();
    // K1000001 to K1000004 were never reserved, yet counting goes on from the highest number,
    // K1000005. A failed number counts like a given one.
    QTest::newRow("a gap below the highest stays unused")
        << reserved("K1000000") + given("K1000000") + reserved("K1000005") + outcome("K1000005", "failed")
        << TenNumbers << "K1000006" << QStringList();
    QTest::newRow("reserved without an outcome")
        << reserved("K1000000") + given("K1000000") + reserved("K1000001") << TenNumbers << "K1000002"
        << QStringList {"K1000001"};
    // Reservations left open are closed wherever they stand in the file, in the order in which
    // they were made. K1000004 has its outcome and is left alone.
    QTest::newRow("two units without an outcome")
        << reserved("K1000003") + reserved("K1000004") + given("K1000004") + reserved("K1000005")
        << TenNumbers << "K1000006" << QStringList {"K1000003", "K1000005"};
    QTest::newRow("lost before") << reserved("K1000003") + outcome("K1000003", "lost") << TenNumbers
                                 << "K1000004" << QStringList();
    // Numbers outside the range do not move its start, but an open reservation among them is still
    // recorded as lost.
    QTest::newRow("numbers of another range")
        << reserved("K2000000") + given("K2000000") + reserved("K2000001") << TenNumbers << "K1000000"
        << QStringList {"K2000001"};
    QTest::newRow("a range above the numbers")
        << reserved("K1000003") + given("K1000003") << QStringLiteral("K1000010-K1000019") << "K1000010"
        << QStringList();
    // K1000009 is the highest number in the file but lies above the range, so it must not make
    // K1000004 to K1000008 look used.
    QTest::newRow("a range between the numbers")
        << reserved("K1000002") + given("K1000002") + reserved("K1000009") + given("K1000009")
        << QStringLiteral("K1000004-K1000008") << "K1000004" << QStringList();
    QTest::newRow("the number zero") << reserved("K0000000") + given("K0000000")
                                     << QStringLiteral("K0000000-K0000009") << "K0000001" << QStringList();
    // The last number is reserved, so the expected next number is empty and reserve() has to
    // refuse.
    QTest::newRow("a range used to its end")
        << reserved("K1000009") << TenNumbers << QString() << QStringList {"K1000009"};
}

void TestSerialLedger::resumesAfterTheHighest()
{
    QFETCH(QByteArray, history);
    QFETCH(QString, range);
    QFETCH(QString, next);
    QFETCH(QStringList, lost);
    QVERIFY(writeFile(ledgerPath(), history));

    SerialLedger ledger;
    QString detail;
    QCOMPARE(ledger.open(ledgerPath(), ::range(range), &detail), OpenFailure::None);
    for (const QString &serial : lost)
        QCOMPARE(stateOf(ledger, serial), State::Lost);
    // Skipping the length of the history leaves what this open appended, so lost lines that were
    // already there are not counted.
    const QByteArray added = readFile(ledgerPath()).mid(history.size());
    QCOMPARE(serialsInState(added, QStringLiteral("lost")), lost);
    QString why;
    QCOMPARE(ledger.reserve(QLatin1String(Port), QString(), QString(), &why), next);

    // What this open recorded reads back, and loses nothing more.
    ledger.close();
    QCOMPARE(ledger.open(ledgerPath(), ::range(range), &detail), OpenFailure::None);
    // The number just reserved got no outcome before close(), so the second open adds it as lost.
    // In the row with two open units the file then lists K1000003, K1000005 and K1000006. Where
    // nothing could be reserved, nothing is added.
    const QStringList lostAgain = next.isEmpty() ? QStringList() : QStringList {next};
    QCOMPARE(serialsInState(readFile(ledgerPath()), QStringLiteral("lost")),
        serialsInState(history, QStringLiteral("lost")) + lost + lostAgain);
}

void TestSerialLedger::countsALineCutShortAsUsed_data()
{
    QTest::addColumn<QByteArray>("history");
    QTest::addColumn<QString>("next");
    QTest::addColumn<QStringList>("lost");

    const QByteArray start = reserved("K1000000") + given("K1000000");
    // 20 bytes end inside the time of the mark, so neither its state nor its line numbers can be
    // read.
    const QByteArray marker = cut(tornMarker(3, 3), 20);
    // The line does not tell which number it was for, so K1000001 is still the next one. The same
    // holds when the cut falls inside the number.
    QTest::newRow("cut before its number")
        << start + cut(reserved("K1000001"), BeforeTheNumber) << "K1000001" << QStringList();
    QTest::newRow("cut in its number")
        << start + cut(reserved("K1000001"), InTheNumber) << "K1000001" << QStringList();
    QTest::newRow("cut after its number")
        << start + cut(reserved("K1000001"), AfterTheNumber) << "K1000002" << QStringList {"K1000001"};
    // The object is complete, but without its newline the line is not finished. Its number counts
    // as used all the same.
    QTest::newRow("all but its newline")
        << start + reserved("K1000001").chopped(1) << "K1000002" << QStringList {"K1000001"};
    // After a power cut a file may have its new length but not its data, which then reads as
    // zeros. They name no number, so none is used up.
    QTest::newRow("zeros in its place") << start + QByteArray(90, '\0') << "K1000001" << QStringList();
    // The cut line also counts towards the highest number: K1000007 is lost and K1000008 comes
    // next.
    QTest::newRow("a number above the others")
        << start + cut(reserved("K1000007"), AfterTheNumber) << "K1000008" << QStringList {"K1000007"};
    // The reservation is whole and only its outcome is cut. Since the state is missing, the number
    // ends as lost and not as given.
    QTest::newRow("an outcome cut short")
        << start + reserved("K1000001") + cut(given("K1000001"), AfterTheNumber) << "K1000002"
        << QStringList {"K1000001"};
    QTest::newRow("cut again while its mark was written") << start + cut(reserved("K1000001"), AfterTheNumber)
            + "\n" + marker << "K1000002" << QStringList {"K1000001"};
    QTest::newRow("only the newline before its mark")
        << start + cut(reserved("K1000001"), AfterTheNumber) + "\n"
        << "K1000002" << QStringList {"K1000001"};
    QTest::newRow("marked by an earlier open") << start + cut(reserved("K1000001"), AfterTheNumber) + "\n"
            + tornMarker(3, 3) << "K1000002" << QStringList {"K1000001"};
}

void TestSerialLedger::countsALineCutShortAsUsed()
{
    QFETCH(QByteArray, history);
    QFETCH(QString, next);
    QFETCH(QStringList, lost);
    QVERIFY(writeFile(ledgerPath(), history));

    QString detail;
    QString why;
    for (int open = 0; open < 2; ++open) {
        // The second time the cut lines stand in the middle of the file.
        SerialLedger ledger;
        QCOMPARE(ledger.open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::None);
        for (const QString &serial : lost)
            QCOMPARE(stateOf(ledger, serial), State::Lost);
        const QString serial = ledger.reserve(QLatin1String(Port), QString(), QString(), &why);
        // The first round gives its number, so the second gets the one after it: K1000002, then
        // K1000003.
        QCOMPARE(serial, open == 0 ? next : SerialRange::numberText(*SerialRange::parseNumber(next) + 1));
        QVERIFY(ledger.markGiven(serial));
        QCOMPARE(stateOf(ledger, serial), State::Given);
    }
    // Over both opens each lost number is recorded once, so the second open must recognise what
    // the first has settled.
    QCOMPARE(serialsInState(readFile(ledgerPath()), QStringLiteral("lost")), lost);
}

void TestSerialLedger::refusesADamagedLine_data()
{
    QTest::addColumn<QByteArray>("history");
    QTest::addColumn<int>("line");

    const QByteArray start = reserved("K1000000") + given("K1000000");
    // Another line follows the bad one, so it does not stand at the end of the file, where an
    // unfinished line is accepted.
    QTest::newRow("not JSON") << start + "K1000001 given\n" + opened() << 3;
    QTest::newRow("a blank line") << start + "\n" + opened() << 3;
    QTest::newRow("not an object") << start + "[\"K1000001\"]\n" + opened() << 3;
    // The same cut line is accepted in countsALineCutShortAsUsed() when it ends the file or a mark
    // follows. Here an ordinary reservation follows it, so it is damage.
    QTest::newRow("cut short and not marked")
        << start + cut(reserved("K1000001"), AfterTheNumber) + "\n" + reserved("K1000002") << 3;
    QTest::newRow("a number of another form") << start + reserved("K100001") << 3;
    QTest::newRow("no time") << QByteArray("{\"serial\":\"K1000000\",\"state\":\"reserved\"}\n") << 1;
    QTest::newRow("an unknown state")
        << start + line(QStringLiteral("\"serial\":\"K1000001\",\"state\":\"sold\"")) << 3;
    QTest::newRow("reserved a second time") << start + reserved("K1000000") << 3;
    QTest::newRow("an outcome of a number never reserved") << start + given("K1000001") << 3;
    QTest::newRow("a second outcome") << start + outcome("K1000000", "failed") << 3;
    QTest::newRow("a mark of whole lines") << start + tornMarker(2, 2) << 3;
    QTest::newRow("a mark of other lines")
        << start + cut(reserved("K1000001"), AfterTheNumber) + "\n" + tornMarker(2, 3) << 3;
}

void TestSerialLedger::refusesADamagedLine()
{
    QFETCH(QByteArray, history);
    QFETCH(int, line);
    QVERIFY(writeFile(ledgerPath(), history));

    SerialLedger ledger;
    QString detail;
    QCOMPARE(ledger.open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::Damaged);
    QVERIFY2(detail.contains(QStringLiteral("line %1 ").arg(line)), qPrintable(detail));
    // A refused file stays byte for byte as it was, without even an opened line.
    QCOMPARE(readFile(ledgerPath()), history);
    QString why;
    QVERIFY(ledger.reserve(QLatin1String(Port), QString(), QString(), &why).isEmpty());
    QCOMPARE(ledger.remaining(), 0);
    // Some of these files reserve a number twice, which cleanup() would count against the ledger.
    QVERIFY(QFile::remove(ledgerPath()));
}

void TestSerialLedger::holdsTheLedgerAgainstASecondStation_data()
{
    QTest::addColumn<Holder>("holder");
    QTest::addColumn<Release>("release");
    QTest::addColumn<State>("heldEnds");

    QTest::newRow("this process, closed") << Holder::ThisProcess << Release::Close << State::Given;
    // Destroyed without an outcome, the ledger frees its lock but leaves the reservation open, so
    // the next open records it as lost.
    QTest::newRow("this process, destroyed") << Holder::ThisProcess << Release::Destroy << State::Lost;
    QTest::newRow("another process, ended") << Holder::OtherProcess << Release::Exit << State::Given;
    QTest::newRow("another process, killed") << Holder::OtherProcess << Release::Kill << State::Lost;
}

void TestSerialLedger::holdsTheLedgerAgainstASecondStation()
{
    QFETCH(Holder, holder);
    QFETCH(Release, release);
    QFETCH(State, heldEnds);
    QString detail;
    QString why;
    QString held;
    qint64 pid = ::getpid();
    // Held by pointer so that the Destroy case can end it in the middle of the test. With another
    // process as holder it stays unopened.
    auto first = std::make_unique<SerialLedger>();
    QProcess process;
    if (holder == Holder::ThisProcess) {
        QCOMPARE(first->open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::None);
        held = first->reserve(QLatin1String(Port), QString(), QString(), &why);
    } else {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The variable makes main() run holdLedger() in the child instead of the tests.
        environment.insert(QLatin1String(HolderVariable), ledgerPath());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(process.waitForStarted(60000));
        // Output may arrive in pieces, so this waits until a whole line is there. If the child
        // ends or stays silent, the loop stops and the comparison below fails.
        while (!process.canReadLine() && process.waitForReadyRead(60000)) { }
        held = QString::fromLatin1(process.readLine()).trimmed();
        pid = process.processId();
    }
    QCOMPARE(held, QStringLiteral("K1000000"));

    // The second round shows that the refused ledger of the first, destroyed in between, did not
    // take the holder's lock away with it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SerialLedger second;
        QCOMPARE(second.open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::Locked);
        // The message has to name the process that holds the lock, which is this one or the child.
        QVERIFY2(detail.contains(QStringLiteral("(process %1)").arg(pid)), qPrintable(detail));
        QVERIFY(second.reserve(QLatin1String(Port), QString(), QString(), &why).isEmpty());
    }

    switch (release) {
    case Release::Close:
        QVERIFY(first->markGiven(held));
        first->close();
        break;
    case Release::Destroy:
        first.reset();
        break;
    case Release::Exit:
        // End of input lets the child leave its read loop, mark the number given and exit with 0.
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        break;
    case Release::Kill:
        // A killed process runs no code of its own any more, so the lock has to go with it, and
        // the number is left without an outcome.
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        break;
    }
    SerialLedger second;
    QCOMPARE(second.open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::None);
    QCOMPARE(stateOf(second, held), heldEnds);
    // Given or lost, K1000000 is used up, so the next station continues with K1000001.
    QCOMPARE(second.reserve(QLatin1String(Port), QString(), QString(), &why), QStringLiteral("K1000001"));
}

void TestSerialLedger::failedWriteHandsOutNothingMore_data()
{
    QTest::addColumn<FailingWrite>("failing");
    QTest::addColumn<int>("allowance");
    QTest::addColumn<QString>("next");

    // 136 bytes, the same as the line the ledger writes, so an allowance of 135 cuts off just the
    // newline.
    const int whole = reserved("K1000001").size();
    QTest::newRow("nothing written") << FailingWrite::Reserve << 0 << "K1000001";
    QTest::newRow("cut before its number") << FailingWrite::Reserve << BeforeTheNumber << "K1000001";
    QTest::newRow("cut after its number") << FailingWrite::Reserve << AfterTheNumber << "K1000002";
    QTest::newRow("all but its newline") << FailingWrite::Reserve << whole - 1 << "K1000002";
    // K1000001 was reserved on disk before the write failed, so the next open continues with
    // K1000002 although no outcome was stored.
    QTest::newRow("the outcome not written") << FailingWrite::Outcome << 0 << "K1000002";
}

void TestSerialLedger::failedWriteHandsOutNothingMore()
{
    QFETCH(FailingWrite, failing);
    QFETCH(int, allowance);
    QFETCH(QString, next);
    QString detail;
    QString why;
    {
        SerialLedger ledger;
        QCOMPARE(ledger.open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::None);
        QVERIFY(ledger.markGiven(
            ledger.reserve(QLatin1String(Port), QLatin1String(UnitPath), QLatin1String(Before), &why)));
        // Reserved while there is still room, so that in the Outcome row the limit hits the
        // outcome and not the reservation.
        const QString reservedFirst = failing == FailingWrite::Outcome
            ? ledger.reserve(QLatin1String(Port), QLatin1String(UnitPath), QLatin1String(Before), &why)
            : QString();

        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limit = saved;
        // The file may grow by this many bytes before writing fails: with 60, the number reaches
        // the disk but the line stays unfinished. Only the soft limit changes, so it can be raised
        // again.
        limit.rlim_cur = rlim_t(QFileInfo(ledgerPath()).size() + allowance);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        // Both kinds of failure end as an empty string, which lets one check below serve them
        // both.
        const QString serial = failing == FailingWrite::Outcome
            ? QString(ledger.markGiven(reservedFirst) ? reservedFirst : QString())
            : ledger.reserve(QLatin1String(Port), QLatin1String(UnitPath), QLatin1String(Before), &why);
        // The limit holds for the whole process. It is lifted before the next check, because a
        // failing check returns at once and would leave the later cases under it.
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        QVERIFY(serial.isEmpty());
        if (failing == FailingWrite::Reserve)
            QVERIFY2(why.contains(ledgerPath()), qPrintable(why));

        // With room again, this ledger still hands out nothing: the end of its file is not known.
        QVERIFY(ledger.reserve(QLatin1String(Port), QString(), QString(), &why).isEmpty());
        QVERIFY2(why.contains(QLatin1String("could not be written")), qPrintable(why));
        QCOMPARE(ledger.remaining(), 0);
        // The failed write also closes the way to another outcome for the same number.
        if (failing == FailingWrite::Outcome)
            QVERIFY(!ledger.markFailed(reservedFirst, QStringLiteral("no answer")));
    }
    SerialLedger ledger;
    // The first ledger is gone, and a new one reads the file as it was left. Opening again is what
    // brings the station back to work.
    QCOMPARE(ledger.open(ledgerPath(), range(TenNumbers), &detail), OpenFailure::None);
    QCOMPARE(ledger.reserve(QLatin1String(Port), QString(), QString(), &why), next);
}

void TestSerialLedger::refusesWhatCannotBeALedger_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<OpenFailure>("failure");

    QTest::newRow("a folder") << "folder" << OpenFailure::Unreadable;
    QTest::newRow("a link to /dev/full") << "full" << OpenFailure::Unreadable;
    QTest::newRow("a file in place of its folder") << "file folder" << OpenFailure::Unwritable;
    QTest::newRow("a read-only file") << "read-only" << OpenFailure::Unwritable;
    QTest::newRow("a file that cannot be read") << "unreadable" << OpenFailure::Unreadable;
}

void TestSerialLedger::refusesWhatCannotBeALedger()
{
    QFETCH(QString, kind);
    QFETCH(OpenFailure, failure);
    QString path = ledgerPath();
    // Encoded before the path may change below, so it keeps naming the entry directly in the test
    // folder.
    const QByteArray name = QFile::encodeName(path);
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("full")) {
        QCOMPARE(::symlink("/dev/full", name.constData()), 0);
    } else if (kind == QLatin1String("file folder")) {
        QVERIFY(writeFile(path, reserved("K1000000")));
        // serials.jsonl is now an ordinary file, and the path asks for a file inside it, so the
        // folder can be neither used nor created.
        path += QStringLiteral("/serials.jsonl");
    } else {
        // Root may read and write whatever the mode says, so both rows would open the file and
        // prove nothing.
        if (::geteuid() == 0)
            QSKIP("file modes do not hold for root");
        QVERIFY(writeFile(path, reserved("K1000000")));
        // 0400 leaves reading without writing, 0200 writing without reading. The two must be
        // reported as different failures.
        QCOMPARE(::chmod(name.constData(), kind == QLatin1String("read-only") ? 0400 : 0200), 0);
    }
    SerialLedger ledger;
    QString detail;
    QCOMPARE(ledger.open(path, range(TenNumbers), &detail), failure);
    QVERIFY(detail.contains(path));
    QString why;
    QVERIFY(ledger.reserve(QLatin1String(Port), QString(), QString(), &why).isEmpty());
    QCOMPARE(ledger.remaining(), 0);
}

int main(int argc, char *argv[])
{
    // Decided before anything else, since the child is this same executable and would otherwise
    // run the tests again and start children of its own.
    if (qEnvironmentVariableIsSet(HolderVariable))
        return holdLedger(qEnvironmentVariable(HolderVariable));
    QCoreApplication application(argc, argv);
    TestSerialLedger test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_serialledger.moc"
