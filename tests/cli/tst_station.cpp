// update --all on the built-in images: which units a station writes, which it leaves and why, what the
// first Ctrl-C says and what the history keeps. Real qpix-cli runs against a hub of virtual Q-PIXs.

#include "clirun.h"
#include "imageheader.h"
#include "updaterecord.h"

#include <QtTest>

#include <sys/file.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

const QString Succeeded = QStringLiteral("succeeded");
const QString UpToDate = QStringLiteral("up to date");
const QString Refused = QStringLiteral("refused");
const QString InUse = QStringLiteral("in use");
const QString Stopped = QStringLiteral("stopped");

const QString UpdatedMessage = QStringLiteral("^Update Successful! Power-cycle it before using it\\.$");
const QString SameVersionsMessage = QStringLiteral("^already runs CPU 1\\.2 and FPGA 1\\.9$");

QString newerMessage(const QString &newer)
{
    return QStringLiteral("^not updated: it runs newer firmware \\(%1\\); --allow-older installs the older "
                          "firmware$")
        .arg(newer);
}

// As the virtual hub numbers its units.
QString unitSerial(int unit)
{
    return unit == 0 ? QStringLiteral("0123456789") : QStringLiteral("012345670%1").arg(unit);
}

QString unitPath(const QString &dir, int unit)
{
    return cliNodeDir(dir) + QStringLiteral("/virtual-qpix-%1-0").arg(unit);
}

// What reached one unit: the log tags every unit's reports but the first one's.
QStringList reportsTo(const QString &traffic, int unit)
{
    QStringList reports;
    for (const QString &line : traffic.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("OUT")))
            continue;
        if (unit == 0 ? !line.contains(QLatin1String("[device "))
                      : line.contains(QStringLiteral("[device %1]").arg(unit)))
            reports << line;
    }
    return reports;
}

// Another program's claim on a unit's node, as a running qpix-updater holds it.
class NodeClaim
{
public:
    explicit NodeClaim(const QString &path)
    {
        QDir().mkpath(QFileInfo(path).path());
        mFd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (mFd >= 0 && ::flock(mFd, LOCK_EX | LOCK_NB) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~NodeClaim()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    NodeClaim(const NodeClaim &) = delete;
    NodeClaim &operator=(const NodeClaim &) = delete;
    bool held() const { return mFd >= 0; }

private:
    int mFd = -1;
};

} // namespace

class TestStation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void builtInImages_data();
    void builtInImages();
    void firstCtrlC_data();
    void firstCtrlC();

private:
    // Both built-in images, byte for byte, where every update puts them.
    void verifyWritten(int unit) const;
    // `results` one a unit, as the station ended them.
    void verifyHistory(const QStringList &results) const;
    QString dir() const { return mDir.path(); }

    QTemporaryDir mDir;
    QByteArray mCpu;
    QByteArray mFpga;
};

void TestStation::initTestCase()
{
    QVERIFY(mDir.isValid());
    mCpu = resource(QStringLiteral(":/resources/Q-PIX_1_02.img"));
    mFpga = resource(QStringLiteral(":/resources/Q-PIX_1_09.bin"));
    QVERIFY(!mCpu.isEmpty() && !mFpga.isEmpty());
}

void TestStation::verifyWritten(int unit) const
{
    const QByteArray flash = resource(
        dir() + QStringLiteral("/flash.bin") + (unit ? QStringLiteral(".%1").arg(unit) : QString()));
    QVERIFY2(flash.left(mCpu.size()) == mCpu, qPrintable(unitSerial(unit)));
    QVERIFY2(flash.mid(int(FpgaFlashAddress) + 256, mFpga.size()) == mFpga, qPrintable(unitSerial(unit)));
}

void TestStation::verifyHistory(const QStringList &results) const
{
    // The history keeps every update that ran and every unit refused for being in use; a unit left for its
    // versions was never an update.
    const QVector<QJsonObject> records = readUpdateRecords(cliHistoryPath(dir()));
    QCOMPARE(records.size(), results.count(Succeeded) + results.count(InUse));
    for (const QJsonObject &record : records) {
        const QString path = record.value(QLatin1String("path")).toString();
        int unit = 0;
        while (unit < results.size() && unitPath(dir(), unit) != path)
            ++unit;
        QVERIFY2(unit < results.size(), qPrintable(path));
        QCOMPARE(valueAt(record, "frontEnd").toString(), QStringLiteral("cli"));
        if (results.at(unit) == InUse) {
            QCOMPARE(valueAt(record, "result").toString(), Refused);
            QCOMPARE(valueAt(record, "phases/0/result").toString(), QStringLiteral("not run"));
            QCOMPARE(
                valueAt(record, "phases/0/cause").toString(), QStringLiteral("in use by another program"));
            QCOMPARE(valueAt(record, "phases/1/result").toString(), QStringLiteral("not run"));
        } else {
            QCOMPARE(results.at(unit), Succeeded);
            QCOMPARE(valueAt(record, "result").toString(), Succeeded);
            QCOMPARE(valueAt(record, "serial").toString(), unitSerial(unit));
        }
    }
}

void TestStation::builtInImages_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment"); // versions one a unit, in the order of the units
    QTest::addColumn<int>("claimed"); // the unit another program holds, or -1
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("results"); // per unit
    QTest::addColumn<QStringList>("messages"); // per unit, a regular expression over its message

    const QString inUseMessage = QStringLiteral(
        "^Another program is using the Q-PIX \\(tst_station, process %1\\)\\. Close that program, and then "
        "scan again\\.")
                                     .arg(QCoreApplication::applicationPid());

    QTest::newRow("newer CPU firmware: that unit alone is refused")
        << QStringList {}
        << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*3", "QPIX_VIRTUAL_CPU_VERSION=1.1,2.0,1.1"} << -1 << 9
        << QStringList {Succeeded, Refused, Succeeded}
        << QStringList {
               UpdatedMessage, newerMessage("CPU 2\\.0 is newer than the built-in 1\\.2"), UpdatedMessage};
    // Versions compare as numbers; a unit already on the built-in versions is neither written nor a failure.
    QTest::newRow("newer FPGA firmware by its minor number, and a unit up to date")
        << QStringList {}
        << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*3", "QPIX_VIRTUAL_CPU_VERSION=1.1,1.2,1.1",
               "QPIX_VIRTUAL_FPGA_VERSION=1.10,1.9,1.9"}
        << -1 << 9 << QStringList {Refused, UpToDate, Succeeded}
        << QStringList {newerMessage("FPGA 1\\.10 is newer than the built-in 1\\.9"), SameVersionsMessage,
               UpdatedMessage};
    QTest::newRow("units up to date only: nothing written")
        << QStringList {} << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*2"} << -1 << 0
        << QStringList {UpToDate, UpToDate} << QStringList {SameVersionsMessage, SameVersionsMessage};
    QTest::newRow("--allow-older installs older firmware, and leaves a unit up to date")
        << QStringList {"--allow-older"}
        << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*2", "QPIX_VIRTUAL_CPU_VERSION=2.0,1.2"} << -1 << 0
        << QStringList {Succeeded, UpToDate} << QStringList {UpdatedMessage, SameVersionsMessage};
    QTest::newRow("--force rewrites a unit up to date, never newer firmware")
        << QStringList {"--force"}
        << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*2", "QPIX_VIRTUAL_CPU_VERSION=1.2,1.3"} << -1 << 9
        << QStringList {Succeeded, Refused}
        << QStringList {UpdatedMessage, newerMessage("CPU 1\\.3 is newer than the built-in 1\\.2")};
    QTest::newRow("a unit in use by another program: refused alone, nothing sent to it")
        << QStringList {} << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*3", "QPIX_VIRTUAL_CPU_VERSION=1.1"} << 1
        << 9 << QStringList {Succeeded, InUse, Succeeded}
        << QStringList {UpdatedMessage, inUseMessage, UpdatedMessage};
}

void TestStation::builtInImages()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(int, claimed);
    QFETCH(int, exitCode);
    QFETCH(QStringList, results);
    QFETCH(QStringList, messages);

    QFile::remove(cliHistoryPath(dir()));
    std::unique_ptr<NodeClaim> claim;
    if (claimed >= 0) {
        claim = std::make_unique<NodeClaim>(unitPath(dir(), claimed));
        QVERIFY(claim->held());
    }
    const Run result
        = runCli(dir(), QStringList {"update", "--all", "--json"} + arguments, environment, true);
    claim.reset();
    QCOMPARE(result.exitCode, exitCode);

    // One document per unit as it ends, then the summary.
    const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), results.size() + 1);
    QMap<QString, QJsonObject> units; // by path: a unit in use has told no serial number
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QJsonObject unit = QJsonDocument::fromJson(lines.at(i).toUtf8()).object();
        units.insert(unit.value(QLatin1String("path")).toString(), unit);
    }
    QJsonArray failed;
    QStringList notUpdated;
    for (int i = 0; i < results.size(); ++i) {
        const QString path = unitPath(dir(), i);
        QVERIFY2(units.contains(path), qPrintable(path + QStringLiteral(" in ") + result.out));
        const QJsonObject unit = units.value(path);
        QCOMPARE(unit.value(QLatin1String("result")).toString(), results.at(i));
        const QString message = unit.value(QLatin1String("message")).toString();
        QVERIFY2(outputMatches(message, messages.at(i)), qPrintable(message));
        QVERIFY2(result.err.contains(QStringLiteral(": ") + message), qPrintable(result.err));
        // A unit in use was never asked for its serial number: it goes by its path.
        const QString label = results.at(i) == InUse ? path : unitSerial(i);
        if (results.at(i) == InUse)
            QVERIFY(unit.value(QLatin1String("serial")).isNull());
        else
            QCOMPARE(unit.value(QLatin1String("serial")).toString(), label);

        const QStringList reports = reportsTo(result.traffic, i);
        if (results.at(i) == Succeeded) {
            verifyWritten(i);
        } else {
            // Left as it was: not a byte of its flash erased or programmed, and a unit in use not even asked.
            static const QRegularExpression writing(
                QStringLiteral("eraseFlashSector|writePageData|pgmFlashPage"));
            QVERIFY2(results.at(i) == InUse ? reports.isEmpty() : !reports.join('\n').contains(writing),
                qPrintable(reports.join('\n')));
        }
        if (results.at(i) != Succeeded && results.at(i) != UpToDate) {
            failed.append(QJsonObject {
                {"path", path}, {"serial", unit.value(QLatin1String("serial"))}, {"result", results.at(i)}});
            notUpdated << QStringLiteral("%1 (%2)").arg(label, results.at(i));
        }
    }

    // Units up to date are not failures; every other unit not updated is named.
    const QJsonObject summary = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    QCOMPARE(summary.value(QLatin1String("units")).toInt(), results.size());
    QCOMPARE(summary.value(QLatin1String("succeeded")).toInt(), results.count(Succeeded));
    QCOMPARE(summary.value(QLatin1String("failed")).toArray(), failed);
    QCOMPARE(summary.value(QLatin1String("result")).toString(),
        failed.isEmpty() ? Succeeded : QStringLiteral("failed"));
    const QString summaryLine
        = QStringLiteral("%1 of %2 updated").arg(results.count(Succeeded)).arg(results.size())
        + (notUpdated.isEmpty() ? QString() : QStringLiteral("; not updated: ") + notUpdated.join(", "))
        + QLatin1Char('.');
    QVERIFY2(result.err.contains(summaryLine), qPrintable(summaryLine + QStringLiteral(" in ") + result.err));

    verifyHistory(results);
}

void TestStation::firstCtrlC_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("interrupts"); // Ctrl-Cs, the second once the first one's warning is out
    QTest::addColumn<QString>("output"); // a regular expression over stderr
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("results"); // per unit

    // Only the units being written count: the one up to date has ended before the signal.
    QTest::newRow("one Ctrl-C, two of three being written: the updates go on")
        << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*3", "QPIX_VIRTUAL_CPU_VERSION=1.1,1.2,1.1"} << 1
        << "\n\n2 Q-PIXs are being written\\. Stopping now leaves them without working firmware until the "
           "update is run again\\.\nPress Ctrl-C again within 10 seconds to stop; otherwise the updates go "
           "on\\.\n"
        << 0 << QStringList {Succeeded, UpToDate, Succeeded};
    QTest::newRow("two Ctrl-Cs, one of two being written: stopped")
        << QStringList {"QPIX_VIRTUAL_DEVICES=hdmi*2", "QPIX_VIRTUAL_CPU_VERSION=1.2,1.1"} << 2
        << "\n\n1 Q-PIX is being written\\. Stopping now leaves it without working firmware until the update "
           "is run again\\.\nPress Ctrl-C again.*\nStopping 1 update\\. Keep them plugged in"
        << 130 << QStringList {UpToDate, Stopped};
}

void TestStation::firstCtrlC()
{
    QFETCH(QStringList, environment);
    QFETCH(int, interrupts);
    QFETCH(QString, output);
    QFETCH(int, exitCode);
    QFETCH(QStringList, results);

    QFile::remove(cliHistoryPath(dir()));
    QProcess station;
    station.setProcessEnvironment(cliEnvironment(dir(), environment));
    station.start(QStringLiteral(QPIX_CLI_PATH), {"--scan-pause-ms", "10", "update", "--all", "--json"});
    QVERIFY(station.waitForStarted());
    QByteArray err;
    const auto readUntil = [&](const QByteArray &text) {
        QElapsedTimer waited;
        waited.start();
        while (!err.contains(text) && station.state() == QProcess::Running && !waited.hasExpired(60000)) {
            station.waitForReadyRead(100);
            err += station.readAllStandardError();
        }
        return err.contains(text);
    };
    // Signalled once every unit being written has a tenth of its CPU image behind it and its FPGA image
    // ahead.
    for (int i = 0; i < results.size(); ++i) {
        if (results.at(i) != UpToDate)
            QVERIFY2(readUntil(unitSerial(i).toLatin1() + " CPU 10%"), err.constData());
    }
    for (int i = 0; i < interrupts; ++i) {
        QCOMPARE(::kill(pid_t(station.processId()), SIGINT), 0);
        QVERIFY2(readUntil(i == 0 ? "Press Ctrl-C again" : "Stopping "), err.constData());
    }
    QVERIFY(station.waitForFinished(120000));
    err += station.readAllStandardError();
    QCOMPARE(station.exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), exitCode);
    QVERIFY2(outputMatches(QString::fromUtf8(err), output), err.constData());
    // One warning per Ctrl-C that only warns.
    QCOMPARE(err.count("Press Ctrl-C again"), 1);

    const QStringList lines
        = QString::fromUtf8(station.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), results.size() + 1);
    QMap<QString, QString> resultBySerial;
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QJsonObject unit = QJsonDocument::fromJson(lines.at(i).toUtf8()).object();
        resultBySerial.insert(
            unit.value(QLatin1String("serial")).toString(), unit.value(QLatin1String("result")).toString());
    }
    for (int i = 0; i < results.size(); ++i)
        QCOMPARE(resultBySerial.value(unitSerial(i)), results.at(i));
    const QVector<QJsonObject> records = readUpdateRecords(cliHistoryPath(dir()));
    QCOMPARE(records.size(), results.size() - results.count(UpToDate));
    for (const QJsonObject &record : records)
        QCOMPARE(valueAt(record, "result").toString(), exitCode == 0 ? Succeeded : Stopped);
}

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
