// The fault plan alone: which report a configured fault meets, what it does to it, and which later reports
// still count, report by report, where the bus and the USB gadget would only show the end result.

#include "faultplan.h"
#include "virtualqpix.h"
#include "wire.h"

#include <QtTest>

using VirtualQpix::Config;
using VirtualQpix::FaultAtReport;
using VirtualQpix::FaultPlan;

Q_DECLARE_METATYPE(VirtualQpix::Config)

namespace {

QStringList effectWords(const FaultPlan::Effects &effects, const QString &prefix)
{
    QStringList words;
    if (effects.stall)
        words << prefix + "stall";
    if (effects.busy)
        words << prefix + "busy";
    if (effects.addDevice)
        words << prefix + "second";
    if (effects.unplug)
        words << prefix + "unplug";
    if (effects.hang)
        words << prefix + "hang";
    return words;
}

QString describe(const FaultPlan::Fate &fate)
{
    QStringList words = effectWords(fate.before, QString());
    if (fate.lost)
        words << "lost";
    if (!fate.counted)
        words << "uncounted";
    words << effectWords(fate.after, "then ");
    if (!fate.cause.empty())
        words << "(" + QString::fromStdString(fate.cause) + ")";
    return words.isEmpty() ? "-" : words.join(' ');
}

// "r": a status request, "p": a page program, "s": a serial number; "@N" on unit N instead of 0; "/if1" on a
// second interface.
FaultPlan::Fate ask(FaultPlan &plan, const QString &step)
{
    VirtualQpix::Report report {};
    report[VirtualQpix::Wire::CodeOffset] = step.startsWith('p') ? VirtualQpix::Wire::PgmFlashPage
        : step.startsWith('s')                                   ? VirtualQpix::Wire::SetSerialNumber
                                                                 : VirtualQpix::Wire::ReadCurrentReport;
    const int at = step.indexOf('@');
    const size_t unit = at < 0 ? 0 : size_t(step.mid(at + 1, 1).toInt());
    return plan.next(unit, report, !step.endsWith("/if1"));
}

QStringList run(FaultPlan &plan, const QStringList &steps)
{
    QStringList fates;
    for (const QString &step : steps)
        fates << describe(ask(plan, step));
    return fates;
}

} // namespace

class TestFaultPlan : public QObject
{
    Q_OBJECT

private slots:
    void fates_data();
    void fates();
    void restartCountsAgain();
    void readsTheConfigurationLive();
};

void TestFaultPlan::fates_data()
{
    QTest::addColumn<Config>("config");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");

    Config c;
    QTest::newRow("no fault") << c << QStringList {"r", "p", "r"} << QStringList {"-", "-", "-"};

    // The unplugged report is not counted, and the fault does not meet the next report again.
    c = {};
    c.faultAtReport = FaultAtReport {FaultAtReport::Unplug, 2};
    c.stallAfterReports = 2;
    QTest::newRow("unplug at report")
        << c << QStringList {"r", "r", "r", "r"}
        << QStringList {"-", "unplug lost uncounted (fault at report 2)", "then stall", "-"};
    c = {};
    c.faultAtReport = FaultAtReport {FaultAtReport::Stall, 2};
    QTest::newRow("stall at report") << c << QStringList {"r", "p", "r"} << QStringList {"-", "stall", "-"};
    c.faultAtReport = FaultAtReport {FaultAtReport::Busy, 1};
    QTest::newRow("busy at report") << c << QStringList {"p", "p"} << QStringList {"busy", "-"};
    c.faultAtReport = FaultAtReport {FaultAtReport::SecondDevice, 3};
    QTest::newRow("second device at report")
        << c << QStringList {"r", "r", "r", "r"} << QStringList {"-", "-", "second", "-"};

    c = {};
    c.unplugAtPage = 2;
    QTest::newRow("pages of the command interface only")
        << c << QStringList {"p", "r", "p/if1", "p"}
        << QStringList {"-", "-", "-", "unplug lost (unplug at page 2)"};
    // A lost report counts, but what would follow it does not happen.
    c = {};
    c.failPageProgram = 1;
    c.stallAfterReports = 1;
    QTest::newRow("failed page program") << c << QStringList {"p", "r"} << QStringList {"lost", "-"};

    c = {};
    c.unplugAfterReports = 3;
    c.secondDeviceAfter = 1;
    QTest::newRow("after a count") << c << QStringList {"r", "r", "r", "r"}
                                   << QStringList {
                                          "then second", "-", "then unplug (unplug after report 3)", "-"};

    c = {};
    c.faultUnit = 1;
    c.unplugAfterReports = 2;
    QTest::newRow("fault unit") << c << QStringList {"r@0", "r@1", "p@0", "r@0", "r@1", "r@1"}
                                << QStringList {
                                       "-", "-", "-", "-", "then unplug (unplug after report 2)", "-"};
    c.unplugAfterReports.reset();
    c.unplugAtPage = 1;
    QTest::newRow("fault unit's pages")
        << c << QStringList {"p@0", "p@2", "p@1"} << QStringList {"-", "-", "unplug lost (unplug at page 1)"};
    // The fault unit hangs as a serial number reaches its command interface.
    c = {};
    c.faultUnit = 1;
    c.stallAtSerial = true;
    QTest::newRow("stall at the serial number") << c << QStringList {"s@0", "s@1/if1", "r@1", "s@1", "r@1"}
                                                << QStringList {"-", "-", "-", "hang", "-"};
}

void TestFaultPlan::fates()
{
    QFETCH(Config, config);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);

    FaultPlan plan(&config);
    QVERIFY(!plan.restart().any());
    QCOMPARE(run(plan, steps), expected);
}

void TestFaultPlan::restartCountsAgain()
{
    Config config;
    config.faultAtReport = FaultAtReport {FaultAtReport::Unplug, 1};
    config.unplugAtPage = 1;
    config.secondDeviceAfter = 2;
    FaultPlan plan(&config);
    const QStringList firstRun {"unplug lost uncounted (fault at report 1)", "unplug lost (unplug at page 1)",
        "then second", "-", "-"};
    QCOMPARE(run(plan, {"p", "p", "r", "r", "r"}), firstRun);
    QVERIFY(!plan.restart().any());
    QCOMPARE(run(plan, {"p", "p", "r", "r", "r"}), firstRun);

    // A count of 0 is met at the restart, before any report.
    config = {};
    config.stallAfterReports = 0;
    config.secondDeviceAfter = 0;
    config.unplugAfterReports = 0;
    const FaultPlan::Effects start = plan.restart();
    QVERIFY(start.stall && start.addDevice && start.unplug && !start.busy);
    QCOMPARE(run(plan, {"r", "r"}), QStringList({"-", "-"}));
}

void TestFaultPlan::readsTheConfigurationLive()
{
    Config config;
    FaultPlan plan(&config);
    QCOMPARE(run(plan, {"r", "p"}), QStringList({"-", "-"}));
    config.unplugAfterReports = 3;
    config.unplugAtPage = 2;
    QCOMPARE(run(plan, {"r", "p"}),
        QStringList({"then unplug (unplug after report 3)", "unplug lost (unplug at page 2)"}));
    config.faultUnit = 1;
    QVERIFY(!plan.hits(0));
    QVERIFY(plan.hits(1));
    QCOMPARE(run(plan, {"p@0"}), QStringList({"-"}));
}

QTEST_APPLESS_MAIN(TestFaultPlan)
#include "tst_faultplan.moc"
