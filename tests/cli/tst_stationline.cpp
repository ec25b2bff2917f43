// qpix-cli station: a production line that takes every unit as it is plugged in, blank boards included, and
// hands out serial numbers from its ledger. Real qpix-cli runs against a hub of virtual Q-PIXs plugged and
// unplugged through the control file.

#include "clirun.h"

#include <QtTest>

#include <fcntl.h>
#include <pty.h>

#include <csignal>
#include <unistd.h>

namespace {

// One hundred numbers, both ends included. Each test has a ledger of its own, so the first number
// handed out is K1000000 and the next K1000001, which many checks below spell out.
const QString Range = QStringLiteral("K1000000-K1000099");

// Units count from 0 and hub ports from 1, so unit 0 sits at usb:1-1 and unit 3 at usb:1-4.
// rangeRunsOut() does the reverse sum to get from a port back to its unit.
QString port(int unit)
{
    return QStringLiteral("usb:1-%1").arg(unit + 1);
}

// One JSON object to a line; skipping empty parts keeps the final newline from counting as an
// entry. unitsComeAndGo() reads the history file with it too.
QStringList ledgerLines(const QString &path)
{
    QStringList lines = QString::fromUtf8(resource(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines;
}

// Every number the ledger ever reserved, in order: none may come twice.
QStringList reservedNumbers(const QString &ledger)
{
    QStringList numbers;
    for (const QString &line : ledgerLines(ledger)) {
        // A line that is not valid JSON turns into an empty object here, has no state and so is
        // passed over.
        const QJsonObject entry = QJsonDocument::fromJson(line.toUtf8()).object();
        // A number gets further entries as its state changes, so only the "reserved" ones are
        // counted. Repeats stay in the list, which is how comparing it with an exact list shows a
        // number handed out twice.
        if (entry.value(QLatin1String("state")).toString() == QLatin1String("reserved"))
            numbers << entry.value(QLatin1String("serial")).toString();
    }
    return numbers;
}

// What the ledger says last of a number.
QString ledgerState(const QString &ledger, const QString &number)
{
    // Later lines overwrite earlier ones: a number that was reserved and then given comes out as
    // "given". One the ledger never mentions comes out empty.
    QString state;
    for (const QString &line : ledgerLines(ledger)) {
        const QJsonObject entry = QJsonDocument::fromJson(line.toUtf8()).object();
        if (entry.value(QLatin1String("serial")).toString() == number)
            state = entry.value(QLatin1String("state")).toString();
    }
    return state;
}

// One running station, its JSON lines read as they come.
class Station
{
public:
    // Starts the process at once, with the test's own settings added to the control and traffic
    // paths. Both paths lie under dir, so two stations started one after the other on the same dir
    // also share them.
    Station(const QString &dir, const QStringList &arguments, const QStringList &settings)
        : mDir(dir)
    {
        // The directory has to exist before control() can create its file there, and it is
        // narrowed to its owner before the station starts.
        QDir().mkpath(controlDir());
        QFile::setPermissions(controlDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        mProcess.setProcessEnvironment(cliEnvironment(dir,
            QStringList {"QPIX_VIRTUAL_CONTROL=" + controlFile(), "QPIX_VIRTUAL_LOG=" + trafficFile()}
                + settings));
        mProcess.start(QStringLiteral(QPIX_CLI_PATH), QStringList {QStringLiteral("station")} + arguments);
        // A failed start is not reported here. It shows in waitForUnits() or waitForErr(), which
        // find no running process and return false.
        mProcess.waitForStarted();
    }
    // A failed QVERIFY returns from the test at once, so the station may still be running here.
    // The tests declare their temporary directory before the Station, so the process is gone
    // before the directory is removed.
    ~Station()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.kill();
            mProcess.waitForFinished();
        }
    }
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    QString controlDir() const { return mDir + QStringLiteral("/control"); }
    QString controlFile() const { return controlDir() + QStringLiteral("/commands"); }
    QString trafficFile() const { return mDir + QStringLiteral("/traffic.log"); }
    qint64 pid() const { return mProcess.processId(); }

    // Until count units have ended in all.
    bool waitForUnits(int count, int timeoutMs = 120000)
    {
        // The count is of all units since the start, not of new ones: after four have ended, the
        // next is awaited with 5.
        QDeadlineTimer deadline(timeoutMs);
        while (units.size() < count && !deadline.hasExpired()) {
            if (mProcess.state() == QProcess::NotRunning)
                break;
            // Waiting in slices of 100 ms lets the loop notice the deadline and a station that has
            // ended, even when nothing is printed.
            mProcess.waitForReadyRead(100);
            readLines();
        }
        // The count decides, not the clock, so a unit that came in with the last slice still
        // counts.
        return units.size() >= count;
    }

    // Until standard error says this (the text so far is err).
    bool waitForErr(const QString &pattern, int timeoutMs = 60000)
    {
        // The search covers everything printed since the start. A message that is already there
        // satisfies it at once, so it cannot wait for the same message a second time.
        QDeadlineTimer deadline(timeoutMs);
        while (!outputMatches(err, pattern) && !deadline.hasExpired()) {
            if (mProcess.state() == QProcess::NotRunning)
                break;
            // This wakes early only for standard output, the default read channel. Text on
            // standard error alone is picked up when the 100 ms are over.
            mProcess.waitForReadyRead(100);
            readLines();
        }
        return outputMatches(err, pattern);
    }

    // A hot-plug command, once the bus has taken it (the file is emptied when it is read).
    bool control(const QString &command)
    {
        // Append mode creates the file when it is missing, and the newline ends the command.
        QFile file(controlFile());
        if (!file.open(QIODevice::Append))
            return false;
        file.write(command.toUtf8() + '\n');
        file.close();
        QDeadlineTimer deadline(10000);
        // QFileInfo caches what it has read, so a new one is made for each look at the size.
        // Waiting for the file to empty also keeps a following command from piling up behind this
        // one.
        while (QFileInfo(controlFile()).size() > 0 && !deadline.hasExpired())
            QThread::msleep(20);
        return QFileInfo(controlFile()).size() == 0;
    }

    // Sends the signal (none for 0) and waits for the end.
    int stop(int signalNumber = SIGINT)
    {
        // With 0 nothing is sent, for a station that is already on its way out, as after the
        // single signals in interrupts().
        if (signalNumber != 0)
            ::kill(pid_t(mProcess.processId()), signalNumber);
        if (!mProcess.waitForFinished(120000))
            return -1;
        // The last units and the summary may come just before the end, so what is left in the
        // pipes is read after the process has finished.
        readLines();
        // A process killed by a signal gives -1, as does one that does not end in 120 seconds.
        // Codes such as 130 or 143 are ones the station exits with itself, after handling the
        // signal.
        return mProcess.exitStatus() == QProcess::NormalExit ? mProcess.exitCode() : -1;
    }

    // The first match wins. For a port used twice this is the earlier unit, so a replugged one has
    // to be taken from the end of units. An unknown port gives an empty object, whose fields read
    // as empty.
    QJsonObject unitAt(const QString &unitPort) const
    {
        for (const QJsonObject &unit : units) {
            if (unit.value(QLatin1String("port")).toString() == unitPort)
                return unit;
        }
        return {};
    }

    // In the order the units ended, which need not be the order they were plugged in.
    QVector<QJsonObject> units;
    // Empty until the station has printed its closing line.
    QJsonObject summary;
    QString err;

private:
    // Empties both pipes. Standard error is simply added to err, while standard output is cut into
    // whole lines and an unfinished last line waits in mOut for the next call.
    void readLines()
    {
        mOut += mProcess.readAllStandardOutput();
        err += QString::fromUtf8(mProcess.readAllStandardError());
        int end = 0;
        while ((end = mOut.indexOf('\n')) >= 0) {
            const QJsonObject line = QJsonDocument::fromJson(mOut.left(end)).object();
            mOut.remove(0, end + 1);
            // Any line not marked as the summary is taken for a unit. This holds only with --json,
            // so a test that starts the station without it must not look at units.
            if (line.value(QLatin1String("summary")).toBool())
                summary = line;
            else
                units << line;
        }
    }

    QString mDir;
    QProcess mProcess;
    QByteArray mOut;
};

// The output reports that reached one unit, from the traffic log (every unit's but the first is tagged); with
// a command's name, only those.
int reportsTo(const QString &traffic, int unit, const QString &command = QString())
{
    // With the default command, each line that starts with OUT passes the first check and only the
    // unit decides.
    int count = 0;
    for (const QString &line : traffic.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("OUT")) || !line.contains(command))
            continue;
        // Unit 0 is known by having no tag at all. The closing bracket in the pattern keeps unit 1
        // from also matching a tag such as [device 12].
        if (unit == 0 ? !line.contains(QLatin1String("[device "))
                      : line.contains(QStringLiteral("[device %1]").arg(unit)))
            ++count;
    }
    return count;
}

} // namespace

// Qt Test runs each slot that has a _data partner once for every row the partner adds. Tests and
// rows share no state: each makes its own temporary directory, with a new ledger, control file and
// traffic log.
class TestStationLine : public QObject
{
    Q_OBJECT

private slots:
    void unitsComeAndGo();
    void unplugInEachStep_data();
    void unplugInEachStep();
    void rangeRunsOut();
    void numbersThatDidNotTake_data();
    void numbersThatDidNotTake();
    void killedWhileTheNumberIsSent();
    void secondStationOnOneLedgerIsRefused();
    void validNumbersKept_data();
    void validNumbersKept();
    void interrupts_data();
    void interrupts();
    void misuse_data();
    void misuse();
    void terminalTable();
};

void TestStationLine::unitsComeAndGo()
{
    // Four units plugged one after another, then three at once: a blank board among them, one that fails
    // mid-update alone, and the first already up to date but without a number.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ledger = dir.filePath(QStringLiteral("serials.jsonl"));
    // The settings count units from 0: unit 0 has CPU version 1.2 and needs no firmware, unit 2 is
    // the blank board and unit 3 is the one that fails. All start unplugged.
    Station station(dir.path(), {"--serials", Range, "--ledger", ledger, "--json"},
        {"QPIX_VIRTUAL_DEVICES=hdmi*4", "QPIX_VIRTUAL_ABSENT=all", "QPIX_VIRTUAL_BOOT_UNITS=2",
            "QPIX_VIRTUAL_CPU_VERSION=1.2,1.1,1.1,1.1", "QPIX_VIRTUAL_FAULT_UNIT=3",
            "QPIX_VIRTUAL_FAIL_PAGE_PROGRAM=40"});
    QVERIFY(station.waitForErr("Station ready"));
    QVERIFY(station.control("plug 0"));
    // Unit 0 is finished before the others are plugged in, so it is certain to get the first
    // number of the range.
    QVERIFY2(station.waitForUnits(1), qPrintable(station.err));
    QVERIFY(station.control("plug 1"));
    QVERIFY(station.control("plug 2"));
    QVERIFY(station.control("plug 3"));
    QVERIFY2(station.waitForUnits(4), qPrintable(station.err));

    QStringList given;
    for (int unit : {0, 1, 2}) {
        const QJsonObject result = station.unitAt(port(unit));
        QCOMPARE(result.value("result").toString(), QStringLiteral("done"));
        QCOMPARE(result.value("bootLoader").toBool(), unit == 2);
        const QString number = result.value("ledger").toObject().value("serial").toString();
        // A unit carries its number behind two zeros: K1000000 in the ledger is 00K1000000 on the
        // unit.
        QCOMPARE(result.value("serialAfter").toString(), QStringLiteral("00") + number);
        QCOMPARE(ledgerState(ledger, number), QStringLiteral("given"));
        given << number;
    }
    QCOMPARE(given.first(), QStringLiteral("K1000000"));
    // A set drops duplicates, so a size of 3 means three different numbers.
    QCOMPARE(QSet<QString>(given.cbegin(), given.cend()).size(), 3);
    const QJsonObject failed = station.unitAt(port(3));
    QCOMPARE(failed.value("result").toString(), QStringLiteral("failed"));
    // isNull() is false for a missing key, so the unit's line must hold "ledger" with an explicit
    // null.
    QVERIFY(failed.value("ledger").isNull());
    QVERIFY(!failed.value("nextStep").toString().isEmpty());
    QVERIFY(station.control("unplug 3"));
    QVERIFY2(station.waitForErr(QStringLiteral("%1: unplugged").arg(port(3))), qPrintable(station.err));

    // The first needed only its number. Left plugged in, it is not touched again; unplugged and plugged in
    // again it is a new unit, with a number of its own now, so nothing is written to it and no number used.
    const auto traffic = [&station] { return QString::fromUtf8(resource(station.trafficFile())); };
    const int before = reportsTo(traffic(), 0);
    const int erases = reportsTo(traffic(), 0, QStringLiteral("eraseFlashSector"));
    QCOMPARE(erases, 0);
    // Unit 1 did get new firmware. Finding erases for it shows that the zero for unit 0 does not
    // come from looking for a name the log never uses.
    QVERIFY(reportsTo(traffic(), 1, QStringLiteral("eraseFlashSector")) > 0);
    QTest::qWait(1500);
    // No output report of any kind may have reached the unit during the wait, not only no writes.
    QCOMPARE(reportsTo(traffic(), 0), before);
    QVERIFY(station.control("unplug 0"));
    // The station must have seen the port empty before the unit returns; otherwise this would not
    // test a new arrival.
    QVERIFY(station.waitForErr(QStringLiteral("%1: unplugged").arg(port(0))));
    QVERIFY(station.control("plug 0"));
    QVERIFY2(station.waitForUnits(5), qPrintable(station.err));
    // Port 0 now has two results, and unitAt() would return the older one.
    QCOMPARE(station.units.last().value("result").toString(), QStringLiteral("up to date"));
    QVERIFY(station.units.last().value("ledger").isNull());
    QCOMPARE(station.units.last().value("serialAfter").toString(), QStringLiteral("00") + given.first());
    QCOMPARE(reportsTo(traffic(), 0, QStringLiteral("eraseFlashSector")), erases);
    QCOMPARE(reportsTo(traffic(), 0, QStringLiteral("setSerialNumber")), 1);
    // The lists must agree in order as well. Nothing more was reserved, so neither the failed unit
    // nor the replugged one used up a number.
    QCOMPARE(reservedNumbers(ledger), given);

    // The exit code is 9 because one unit failed; runs in which none failed end with 0.
    QCOMPARE(station.stop(SIGINT), 9);
    QCOMPARE(station.summary.value("done").toInt(), 3);
    QCOMPARE(station.summary.value("upToDate").toInt(), 1);
    QCOMPARE(station.summary.value("failed").toInt(), 1);
    // Every unit went into the history, with the number it was given.
    const QVector<QJsonObject> history = [&] {
        QVector<QJsonObject> records;
        for (const QString &line : ledgerLines(cliHistoryPath(dir.path())))
            records << QJsonDocument::fromJson(line.toUtf8()).object();
        return records;
    }();
    // Five results from four units, since the replugged one counts twice: 3 done, 1 up to date and
    // 1 failed.
    QCOMPARE(history.size(), 5);
    int withNumbers = 0;
    for (const QJsonObject &record : history)
        withNumbers += record.value("serialNumber").toObject().value("state").toString() == "given" ? 1 : 0;
    QCOMPARE(withNumbers, 3);
}

void TestStationLine::unplugInEachStep_data()
{
    QTest::addColumn<QStringList>("settings");
    QTest::addColumn<QString>("nextStep");
    QTest::addColumn<QString>("ledger"); // the state of the number in the ledger; empty: none was taken

    QTest::newRow("loading the CPU firmware")
        << QStringList {"QPIX_VIRTUAL_BOOT_UNITS=0", "QPIX_VIRTUAL_BOOT_FAULT=unplug:5"} << "retry"
        << "";
    // This row and the next differ only in the page at which the unit disappears: at 100 the CPU
    // is being written and the advice is to repair, at 1200 it is the FPGA and an update will do.
    QTest::newRow("CPU phase") << QStringList {"QPIX_VIRTUAL_UNPLUG_AT_PAGE=100"} << "repair"
                               << "";
    QTest::newRow("FPGA phase") << QStringList {"QPIX_VIRTUAL_UNPLUG_AT_PAGE=1200"} << "update"
                                << "";
    // The started firmware never brings up a Q-PIX: the wait ends, the port is empty, the slot is free.
    QTest::newRow("waiting for the Q-PIX")
        << QStringList {"QPIX_VIRTUAL_BOOT_UNITS=0", "QPIX_VIRTUAL_BOOT_FAULT=vanish"} << "retry"
        << "";
    // The only row in which a number has been reserved, so the ledger must record what became of
    // it.
    QTest::newRow("serial number") << QStringList {"QPIX_VIRTUAL_STALL_AT_SERIAL=1"} << "retry"
                                   << "failed";
}

void TestStationLine::unplugInEachStep()
{
    QFETCH(QStringList, settings);
    QFETCH(QString, nextStep);
    QFETCH(QString, ledger);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ledgerPath = dir.filePath(QStringLiteral("serials.jsonl"));
    Station station(dir.path(), {"--serials", Range, "--ledger", ledgerPath, "--json"},
        QStringList {"QPIX_VIRTUAL_DEVICES=hdmi", "QPIX_VIRTUAL_CPU_VERSION=1.1"} + settings);
    // In the other rows the virtual unit drops off by itself. Here it only stalls, and the test
    // has to pull it.
    const bool atSerial = settings.contains(QStringLiteral("QPIX_VIRTUAL_STALL_AT_SERIAL=1"));
    if (atSerial) {
        // Pulled while its number is on the way: the stalled unit never answers it.
        QVERIFY2(station.waitForErr("giving serial number K1000000"), qPrintable(station.err));
        QVERIFY(station.control("unplug 0"));
    }
    QVERIFY2(station.waitForUnits(1), qPrintable(station.err));
    const QJsonObject unit = station.units.first();
    QCOMPARE(unit.value("result").toString(), QStringLiteral("failed"));
    QCOMPARE(unit.value("nextStep").toString(), nextStep);
    // When no number was taken, the missing object reads as an empty state and matches the empty
    // column, so one comparison serves all rows.
    QCOMPARE(unit.value("ledger").toObject().value("state").toString(), ledger);
    if (!ledger.isEmpty())
        QCOMPARE(ledgerState(ledgerPath, QStringLiteral("K1000000")), ledger);
    // Its slot is free once its port is empty.
    QVERIFY2(station.waitForErr(QStringLiteral("%1: unplugged").arg(port(0))), qPrintable(station.err));
    QCOMPARE(station.stop(SIGINT), 9);
}

void TestStationLine::rangeRunsOut()
{
    // Three units need a number and the range has two: the third is refused before anything is written.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ledger = dir.filePath(QStringLiteral("serials.jsonl"));
    // All three units are there from the start, so which of them finds the range used up is not
    // fixed. The loop below picks it out by its result.
    Station station(dir.path(), {"--serials", "K1000000-K1000001", "--ledger", ledger, "--json"},
        {"QPIX_VIRTUAL_DEVICES=hdmi*3", "QPIX_VIRTUAL_CPU_VERSION=1.1"});
    QVERIFY2(station.waitForUnits(3), qPrintable(station.err));
    QStringList numbers;
    QString refusedPort;
    for (const QJsonObject &unit : station.units) {
        if (unit.value("result").toString() == QLatin1String("done"))
            numbers << unit.value("ledger").toObject().value("serial").toString();
        else
            refusedPort = unit.value("port").toString();
    }
    // Units may end in either order, so the numbers are sorted before they are compared.
    numbers.sort();
    QCOMPARE(numbers, QStringList({"K1000000", "K1000001"}));
    QVERIFY(!refusedPort.isEmpty());
    const QJsonObject refused = station.unitAt(refusedPort);
    QVERIFY2(refused.value("cause").toString().contains("no serial number is left in K1000000-K1000001"),
        qPrintable(refused.value("cause").toString()));
    QCOMPARE(refused.value("nextStep").toString(), QStringLiteral("serials"));
    // The reverse of port(): for usb:1-3 the part after the dash is 3, which makes it unit 2.
    const int unit = refusedPort.section(QLatin1Char('-'), 1).toInt() - 1;
    const QString traffic = QString::fromUtf8(resource(station.trafficFile()));
    // Version 1.1 calls for new firmware, so without the early refusal this unit would have been
    // erased.
    QCOMPARE(reportsTo(traffic, unit, QStringLiteral("eraseFlashSector")), 0);
    QCOMPARE(reportsTo(traffic, unit, QStringLiteral("setSerialNumber")), 0);
    QCOMPARE(station.stop(SIGINT), 9);
}

void TestStationLine::numbersThatDidNotTake_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("cause");

    QTest::newRow("refused") << "QPIX_VIRTUAL_REJECT_SERIAL=1"
                             << "refused the serial number";
    // The unit accepts the number but then reports another, so only reading it back shows the
    // failure.
    QTest::newRow("read back otherwise") << "QPIX_VIRTUAL_SERIAL_READBACK=00K7777777"
                                         << "reports 00K7777777";
}

void TestStationLine::numbersThatDidNotTake()
{
    QFETCH(QString, fault);
    QFETCH(QString, cause);

    // The first unit's number does not take: it is used all the same, and the second unit gets the next.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ledger = dir.filePath(QStringLiteral("serials.jsonl"));
    // The fault is limited to unit 0, and unit 1 stays unplugged until unit 0 has ended. That
    // fixes who gets K1000000 and who gets K1000001.
    Station station(dir.path(), {"--serials", Range, "--ledger", ledger, "--json"},
        {"QPIX_VIRTUAL_DEVICES=hdmi*2", "QPIX_VIRTUAL_ABSENT=1", "QPIX_VIRTUAL_FAULT_UNIT=0", fault});
    QVERIFY2(station.waitForUnits(1), qPrintable(station.err));
    const QJsonObject first = station.units.first();
    QCOMPARE(first.value("result").toString(), QStringLiteral("failed"));
    QVERIFY2(first.value("cause").toString().contains(cause), qPrintable(first.value("cause").toString()));
    QCOMPARE(first.value("ledger").toObject().value("state").toString(), QStringLiteral("failed"));
    QCOMPARE(ledgerState(ledger, "K1000000"), QStringLiteral("failed"));
    QVERIFY(station.control("plug 1"));
    QVERIFY2(station.waitForUnits(2), qPrintable(station.err));
    QCOMPARE(station.units.at(1).value("serialAfter").toString(), QStringLiteral("00K1000001"));
    // The failed number stays reserved and is not offered to the next unit.
    QCOMPARE(reservedNumbers(ledger), QStringList({"K1000000", "K1000001"}));
    QCOMPARE(station.stop(SIGINT), 9);
}

void TestStationLine::killedWhileTheNumberIsSent()
{
    // SIGKILL once the number is in the ledger and on its way: after a restart on the same ledger it is
    // never handed out again, whatever the unit did with it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ledger = dir.filePath(QStringLiteral("serials.jsonl"));
    {
        Station station(dir.path(), {"--serials", Range, "--ledger", ledger, "--json"},
            {"QPIX_VIRTUAL_DEVICES=hdmi", "QPIX_VIRTUAL_STALL_AT_SERIAL=1"});
        // The stalled unit never answers, which holds the station at this point until the signal
        // comes.
        QVERIFY2(station.waitForErr("giving serial number K1000000"), qPrintable(station.err));
        // The reservation is already in the file while the number is still being sent. This is
        // what outlasts SIGKILL, which leaves the station no chance to write anything more.
        QCOMPARE(reservedNumbers(ledger), QStringList {"K1000000"});
        QCOMPARE(station.stop(SIGKILL), -1);
    }
    // Same ledger and same range, but this time the unit does not stall.
    Station again(
        dir.path(), {"--serials", Range, "--ledger", ledger, "--json"}, {"QPIX_VIRTUAL_DEVICES=hdmi"});
    QVERIFY2(again.waitForUnits(1), qPrintable(again.err));
    QCOMPARE(again.units.first().value("serialAfter").toString(), QStringLiteral("00K1000001"));
    // The second run found a reservation with no outcome and closed it as lost, rather than
    // offering the number again.
    QCOMPARE(ledgerState(ledger, "K1000000"), QStringLiteral("lost"));
    QCOMPARE(ledgerState(ledger, "K1000001"), QStringLiteral("given"));
    QCOMPARE(reservedNumbers(ledger), QStringList({"K1000000", "K1000001"}));
    QCOMPARE(again.stop(SIGINT), 0);
}

void TestStationLine::secondStationOnOneLedgerIsRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ledger = dir.filePath(QStringLiteral("serials.jsonl"));
    Station first(dir.path(), {"--serials", Range, "--ledger", ledger}, {"QPIX_VIRTUAL_DEVICES=none"});
    // The first station must have the ledger in hand before the second one tries for it.
    QVERIFY2(first.waitForErr("Station ready"), qPrintable(first.err));
    const Run second = runCli(dir.path(), {"station", "--serials", Range, "--ledger", ledger},
        {"QPIX_VIRTUAL_DEVICES=hdmi"}, false);
    QCOMPARE(second.exitCode, 10);
    QVERIFY2(second.err.contains(ledger), qPrintable(second.err));
    // The second station had a unit to work on, but was turned away before it sent that unit
    // anything.
    QVERIFY(!second.traffic.contains(QLatin1String("OUT")));
    QCOMPARE(first.stop(SIGINT), 0);
}

void TestStationLine::validNumbersKept_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<bool>("reserial");
    QTest::addColumn<QString>("given"); // empty: none

    QTest::newRow("a valid number is kept") << "00K1234567" << false << "";
    QTest::newRow("--reserial replaces it") << "00K1234567" << true << "K1000000";
    // A valid number is 00K and seven digits. This one has six, and the next row lacks the leading
    // zeros; both count as having no number.
    QTest::newRow("one digit short") << "00K123456" << false << "K1000000";
    QTest::newRow("without its prefix") << "K1234567" << false << "K1000000";
    QTest::newRow("blank bytes") << "" << false << "K1000000";
}

void TestStationLine::validNumbersKept()
{
    QFETCH(QString, serial);
    QFETCH(bool, reserial);
    QFETCH(QString, given);

    // Up to date already: only the serial number decides whether anything is written.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ledger = dir.filePath(QStringLiteral("serials.jsonl"));
    QStringList arguments {"--serials", Range, "--ledger", ledger, "--json"};
    if (reserial)
        arguments << "--reserial";
    Station station(
        dir.path(), arguments, {"QPIX_VIRTUAL_DEVICES=hdmi", "QPIX_VIRTUAL_UNIT_SERIALS=" + serial});
    QVERIFY2(station.waitForUnits(1), qPrintable(station.err));
    const QJsonObject unit = station.units.first();
    QCOMPARE(unit.value("result").toString(),
        given.isEmpty() ? QStringLiteral("up to date") : QStringLiteral("done"));
    // For a kept number the ledger part is null, which reads as an empty serial and matches the
    // empty column.
    QCOMPARE(unit.value("ledger").toObject().value("serial").toString(), given);
    QCOMPARE(unit.value("serialAfter").toString(), given.isEmpty() ? serial : QStringLiteral("00") + given);
    // Holds for every row: even replacing a number does not touch the flash.
    QCOMPARE(reportsTo(QString::fromUtf8(resource(station.trafficFile())), 0, "eraseFlashSector"), 0);
    QCOMPARE(station.stop(SIGINT), 0);
}

void TestStationLine::interrupts_data()
{
    QTest::addColumn<QVector<int>>("signalNumbers");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("one Ctrl-C: the unit is finished") << QVector<int> {SIGINT} << "done" << 0;
    // The codes for a stopped station follow the shell's habit of 128 plus the signal number:
    // SIGINT is 2 and gives 130, SIGHUP is 1 and gives 129, SIGTERM is 15 and gives 143.
    QTest::newRow("two Ctrl-Cs: stopped") << QVector<int> {SIGINT, SIGINT} << "stopped" << 130;
    QTest::newRow("SIGTERM: stopped") << QVector<int> {SIGTERM} << "stopped" << 143;
    QTest::newRow("SIGHUP: stopped") << QVector<int> {SIGHUP} << "stopped" << 129;
}

void TestStationLine::interrupts()
{
    QFETCH(QVector<int>, signalNumbers);
    QFETCH(QString, result);
    QFETCH(int, exitCode);

    // Signals while a unit is written; a unit plugged in after the first is not taken.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Station station(dir.path(), {"--json"},
        {"QPIX_VIRTUAL_DEVICES=hdmi*2", "QPIX_VIRTUAL_ABSENT=1", "QPIX_VIRTUAL_CPU_VERSION=1.1"});
    // The signal has to arrive while the unit is being written; sent earlier, it would find
    // nothing to finish or stop.
    QVERIFY2(station.waitForErr("updating CPU"), qPrintable(station.err));
    ::kill(pid_t(station.pid()), signalNumbers.first());
    if (signalNumbers.first() == SIGINT) {
        // Waiting for this message also makes sure the first SIGINT has been handled. Two sent
        // close together could merge into one, as pending signals of the same kind are not queued.
        QVERIFY2(
            station.waitForErr("Taking no new units; 1 Q-PIX is being written"), qPrintable(station.err));
        QVERIFY(station.control("plug 1"));
        // Gives the station a second in which it could wrongly take the new unit; the count of one
        // below shows that it did not.
        QTest::qWait(1000);
    }
    const int code = signalNumbers.size() > 1 ? station.stop(signalNumbers.at(1)) : station.stop(0);
    QCOMPARE(code, exitCode);
    QCOMPARE(station.units.size(), 1);
    QCOMPARE(station.units.first().value("result").toString(), result);
    QCOMPARE(station.units.first().value("port").toString(), port(0));
    // A summary is printed even when the unit was stopped partway.
    QVERIFY(!station.summary.isEmpty());
}

void TestStationLine::misuse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("not a range") << QStringList {"station", "--serials", "K1000000"}
                                 << "--serials takes a range";
    // Both ends are well formed here; only their order is wrong.
    QTest::newRow("backwards") << QStringList {"station", "--serials", "K1000009-K1000000"}
                               << "--serials takes a range";
    QTest::newRow("lower-case k") << QStringList {"station", "--serials", "k1000000-k1000009"}
                                  << "--serials takes a range";
    QTest::newRow("ledger alone") << QStringList {"station", "--ledger", "x"} << "go with --serials";
    QTest::newRow("reserial alone") << QStringList {"station", "--reserial"} << "go with --serials";
    QTest::newRow("serials elsewhere")
        << QStringList {"update", "--serials", Range} << "belong to the station command";
}

void TestStationLine::misuse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Run result = runCli(dir.path(), arguments, {}, false);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // Wrong arguments end the run before anything is sent to a unit.
    QVERIFY(!result.traffic.contains(QLatin1String("OUT")));
}

void TestStationLine::terminalTable()
{
    // On a terminal: rows redrawn in place, done and failed told apart by a mark and a word, a failure's
    // whole text above the table, and a unit's serial number unable to act on the terminal.
    int master = -1;
    int slave = -1;
    // The station gets the slave end as its standard error and so sees a terminal there, while the
    // test reads from the master end what would appear on the screen.
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    // ttyname() returns a buffer that a later call may overwrite, so the name is copied straight
    // away.
    const QString slaveName = QString::fromLocal8Bit(::ttyname(slave));
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess process;
    // The first unit's serial number holds the escape sequence that sets a terminal's title; the
    // comma starts the second unit's number. Unit 1 is also the one that fails, so the table has
    // one row of each kind.
    process.setProcessEnvironment(cliEnvironment(dir.path(),
        {"QPIX_VIRTUAL_DEVICES=hdmi*2", "QPIX_VIRTUAL_CPU_VERSION=1.1",
            "QPIX_VIRTUAL_UNIT_SERIALS=\x1b]0;owned\x07,0123456701", "QPIX_VIRTUAL_FAULT_UNIT=1",
            "QPIX_VIRTUAL_FAIL_PAGE_PROGRAM=40"}));
    process.setStandardErrorFile(slaveName);
    process.start(QStringLiteral(QPIX_CLI_PATH), {"station"});
    QVERIFY(process.waitForStarted());
    QByteArray screen;
    // Collects output in screen until the text turns up. The master end does not block, so a read
    // with nothing to fetch returns at once and the loop sleeps for 20 ms. Text that came earlier
    // is found without reading.
    const auto readUntil = [&](const QByteArray &text) {
        QDeadlineTimer deadline(120000);
        while (!screen.contains(text) && !deadline.hasExpired()) {
            char buffer[4096];
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got > 0)
                screen.append(buffer, int(got));
            else
                QThread::msleep(20);
        }
        return screen.contains(text);
    };
    QVERIFY2(readUntil("OK done"), screen.constData());
    QVERIFY2(readUntil("!! failed: "), screen.constData());
    QVERIFY(readUntil("Done 1   Up to date 0   Failed 1"));
    ::kill(pid_t(process.processId()), SIGINT);
    // The test keeps its own slave end open until after the last read, so that output still in the
    // terminal can be fetched once the station has gone.
    QVERIFY(process.waitForFinished(60000));
    readUntil("\x1b[J");
    QCOMPARE(process.exitCode(), 9);
    ::close(slave);
    ::close(master);
    QVERIFY(screen.contains("usb:1-2: failed: "));
    QVERIFY(screen.contains("Unplug it and plug it in again"));
    // The sequence for moving the cursor up, such as \x1b[3A for three rows, shows that the table
    // was redrawn over itself and not printed anew below.
    QVERIFY(QRegularExpression(QStringLiteral("\\x1b\\[\\d+A")).match(QString::fromUtf8(screen)).hasMatch());
    // Only the start of the title sequence is looked for: without it the remaining characters are
    // plain text to a terminal.
    QVERIFY2(!screen.contains("\x1b]0;"), "a serial number set the terminal's title");
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestStationLine)
#include "tst_stationline.moc"
