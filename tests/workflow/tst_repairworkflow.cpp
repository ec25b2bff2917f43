// The repair as the user drives it from the window: a scan that finds one boot loader and no Q-PIX asks
// first; No leaves the device alone, Yes repairs it with the progress bar and ends in the result box. Two
// boot loaders are refused before anything is asked.

#include "flashprogrammer.h"
#include "moduleinfo.h"
#include "updaterecord.h"
#include "winhid.h"
#include "workflowfixture.h"

#include <QJsonObject>
#include <QtTest>

namespace {

const QString QuestionTitle = QStringLiteral("Q-PIX Needs Repair");
const QString QuestionText = QStringLiteral("A device waiting for its CPU firmware was found. It is most "
                                            "likely a Q-PIX whose update was interrupted.");
const QString QuestionDetail = QStringLiteral("Repair loads the built-in CPU firmware into it, then updates "
                                              "both firmwares. The device must stay plugged "
                                              "in until the repair has finished.\n\nRepair it now?");
const QString RepairedText
    = QStringLiteral("<p align='center'><b>Repair Successful!</b><br><br>Please power-cycle the Q-PIX before "
                     "using it.<br>The repaired firmware starts only then.</p>");
const QString TwoBootLoadersText = QStringLiteral(
    "<p align='center'><b>Too Many Q-PIXs Need Repair!</b><br><br>Several devices are waiting for their CPU "
    "firmware. Only one may be plugged in for a repair. Unplug all but one, and then scan again.</p>");

VirtualQpix::Config bootLoaders(int units)
{
    VirtualQpix::Config config;
    config.units = units;
    config.startAsBootLoader = true;
    return config;
}

} // namespace

class TestRepairWorkflow : public QObject
{
    Q_OBJECT

private slots:
    void init() { FlashProgrammer::setPagePausesForTests(false); }
    void cleanup() { FlashProgrammer::setPagePausesForTests(true); }

    void scanFindsBootLoaders_data();
    void scanFindsBootLoaders();
};

void TestRepairWorkflow::scanFindsBootLoaders_data()
{
    QTest::addColumn<int>("units");
    QTest::addColumn<int>("answer"); // to the question, if one is asked
    QTest::addColumn<bool>("repairs");

    QTest::newRow("one boot loader, No") << 1 << int(QMessageBox::No) << false;
    QTest::newRow("one boot loader, Escape") << 1 << int(QMessageBox::Cancel) << false;
    QTest::newRow("one boot loader, Yes") << 1 << int(QMessageBox::Yes) << true;
    QTest::newRow("two boot loaders") << 2 << int(QMessageBox::Yes) << false;
}

void TestRepairWorkflow::scanFindsBootLoaders()
{
    QFETCH(int, units);
    QFETCH(int, answer);
    QFETCH(bool, repairs);

    QFile::remove(defaultUpdateRecordPath());
    WorkflowFixture fixture(bootLoaders(units));
    MainWindow &window = fixture.window();
    // Escape stands for every other way of closing the question: a button the box lacks closes it so.
    fixture.answerer().answer(QMessageBox::StandardButton(answer));
    bool defaultIsNo = false;
    fixture.answerer().onMessageBox([&](QMessageBox *box, const DialogAnswerer::Dialog &) {
        if (box->windowTitle() == QuestionTitle)
            defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
    });
    // What the page shows as the repair goes: the progress text at each of its reports, once each.
    QStringList shown;
    const auto sample = [&] {
        const QString text = fixture.progressText();
        if (shown.isEmpty() || shown.last() != text)
            shown << text;
    };
    QObject context;
    QObject::connect(&window.repairSession(), &RepairSession::loadProgress, &context, sample);
    QObject::connect(&window.repairSession(), &RepairSession::stepChanged, &context, sample);
    QObject::connect(&window.updateSession(), &UpdateSession::progress, &context, sample);

    fixture.pressScan();
    QVERIFY(
        QTest::qWaitFor([&] { return fixture.answerer().count() >= 1; }, WorkflowFixture::ReportTimeoutMs));

    if (units > 1) {
        const DialogAnswerer::Dialog &box = fixture.answerer().dialogs().first();
        QCOMPARE(box.title, QStringLiteral("Connection Failed!"));
        QCOMPARE(box.text, TwoBootLoadersText);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    } else {
        const DialogAnswerer::Dialog &question = fixture.answerer().dialogs().first();
        QCOMPARE(question.title, QuestionTitle);
        QCOMPARE(question.text, QuestionText);
        QCOMPARE(question.informativeText, QuestionDetail);
        QCOMPARE(question.icon, QMessageBox::Warning);
        QCOMPARE(question.buttons, QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No));
        QVERIFY(defaultIsNo);
        QCOMPARE(question.parent, static_cast<QWidget *>(&window));
        QVERIFY(question.modal);
    }

    if (!repairs) {
        // Not one request reached any device, and nothing of ours holds or runs anything.
        QVERIFY(QTest::qWaitFor(
            [&] { return !window.discoverThread().isRunning(); }, WorkflowFixture::ReportTimeoutMs));
        QCoreApplication::processEvents();
        QCOMPARE(fixture.answerer().count(), 1);
        for (size_t unit = 0; unit < VirtualQpix::deviceCount(); ++unit) {
            QCOMPARE(int(VirtualQpix::state(unit).bootTransfers), 0);
            QVERIFY(VirtualQpix::state(unit).bootLoader);
        }
        QVERIFY(VirtualQpix::traffic().empty());
        QVERIFY(!window.repairSession().isRunning());
        QVERIFY(fixture.showsNoDevicePage());
        QCOMPARE(fixture.status(),
            units > 1 ? QStringLiteral("Failed to Connect")
                      : QStringLiteral("A Q-PIX Needs Repair (usb:1-1)"));
        QVERIFY(!hidDevice.isOpen());
        QVERIFY(readUpdateRecords(defaultUpdateRecordPath()).isEmpty());
        return;
    }

    // Yes: the repair runs on the device page and ends in the result box, which asks for the power cycle.
    QVERIFY(fixture.waitForStatus(QStringLiteral("FPGA Update Complete!")));
    QVERIFY(QTest::qWaitFor(
        [&] { return !window.repairSession().isRunning(); }, WorkflowFixture::ReportTimeoutMs));
    QCOMPARE(fixture.answerer().count(), 2);
    const DialogAnswerer::Dialog &result = fixture.answerer().dialogs().last();
    QCOMPARE(result.title, QStringLiteral("Software Update Results"));
    QCOMPARE(result.text, RepairedText);
    QCOMPARE(shown,
        (QStringList {QStringLiteral("Loading CPU firmware..."), QStringLiteral("Waiting for the Q-PIX..."),
            QStringLiteral("Updating CPU..."), QStringLiteral("Updating FPGA..."),
            QStringLiteral("Complete!")}));

    QString why;
    QVERIFY2(WorkflowFixture::flashHoldsUpdate(WorkflowFixture::resource(WorkflowFixture::EmbeddedCpuImage),
                 WorkflowFixture::resource(WorkflowFixture::EmbeddedFpgaImage), &why),
        qPrintable(why));
    QVERIFY(VirtualQpix::state(0).lastVerifyMatched);
    // The repaired Q-PIX stays shown and held, as after an update.
    QVERIFY(fixture.showsDevicePage());
    QVERIFY(window.moduleInfo()->isConnected());
    QCOMPARE(window.moduleInfo()->moduleType(), uint32_t(VirtualQpix::HdmiProductId));
    QVERIFY(hidDevice.isOpen());
    const QVector<QJsonObject> records = readUpdateRecords(defaultUpdateRecordPath());
    QCOMPARE(records.size(), 1);
    QVERIFY(isRepairRecord(records.first()));
    QCOMPARE(records.first().value(QLatin1String("frontEnd")).toString(), QStringLiteral("window"));
    QCOMPARE(records.first().value(QLatin1String("result")).toString(), QStringLiteral("succeeded"));
}

QTEST_MAIN(TestRepairWorkflow)
#include "tst_repairworkflow.moc"
