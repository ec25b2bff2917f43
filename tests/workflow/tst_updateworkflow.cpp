// The update as the user drives it from the window: the question, both phases with their progress and
// results, failures, a lost device, late reports of a stopped run and closing the window mid-update.

#include "connectionstatus.h"
#include "flashprogrammer.h"
#include "imageheader.h"
#include "updaterecord.h"
#include "winhid.h"
#include "workflowfixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

namespace {

const QString UpdatingCpu = QStringLiteral("Updating CPU...");
const QString UpdatingFpga = QStringLiteral("Updating FPGA...");
const QString CpuComplete = QStringLiteral("CPU Update Complete!");
const QString FpgaComplete = QStringLiteral("FPGA Update Complete!");
// The failure's status text, then what the Q-PIX is left as: here the CPU area erased, the device still
// there.
const QString UpdateFailedStatus
    = QStringLiteral("UPDATE FAILED! ") + nextStep(UnitState::CpuIncomplete, false).sentence;
const QString ResultsTitle = QStringLiteral("Software Update Results");
const QString Busy = QStringLiteral("Update is already in progress!");

const QString QuestionText = QStringLiteral(
    "<p align='center'>Your Q-PIX is already updated to the latest "
    "firmware.\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t   <br><br>Update anyways?</p>");
const QString SuccessText
    = QStringLiteral("<p align='center'><b>Update Successful!</b><br><br>Please power-cycle the Q-PIX before "
                     "using.\t\t\t\t\t\t   <br>The update will not take effect <br> until you do.</p>");

QString failureText(const QString &phase)
{
    return QStringLiteral("<p align='center'><b>ERROR: UPDATE OF ") + phase
        + QStringLiteral(
            " FAILED!</b>\t\t\t\t\t\t<br><br><b>Do not unplug your Q-PIX!<b><br>Please try to run "
            "the update again.<br>If that fails, Please call ODREX support @ "
            "+1-555-010-7342</p>");
}

// Pages the FPGA phase has sent before a test interferes with it.
constexpr int FpgaPagesBeforeFault = 20;
constexpr int CpuPagesBeforeFault = 10;
constexpr int ReturnDelayMs = 300;
constexpr int PileUpMs = 300;
// Generous for a busy machine, yet below what waiting out a phase or a silent device's reads (8 x 500 ms)
// would take.
constexpr qint64 CloseBoundMs = 3000;

bool wellFormedPhase(const QVector<int> &values, int pages)
{
    return values.size() == pages && values.first() == 0 && values.last() == 99
        && std::is_sorted(values.begin(), values.end());
}

void verifyResultDialog(const DialogAnswerer::Dialog &dialog, const QString &text, const MainWindow &window)
{
    QCOMPARE(dialog.title, ResultsTitle);
    QCOMPARE(dialog.text, text);
    QCOMPARE(dialog.icon, QMessageBox::Warning);
    QCOMPARE(dialog.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(dialog.parent, static_cast<const QWidget *>(&window));
    QVERIFY(dialog.modal);
}

const WorkflowFixture::Sample *findSample(const WorkflowFixture &fixture, const QString &event)
{
    for (const WorkflowFixture::Sample &sample : fixture.samples()) {
        if (sample.event == event)
            return &sample;
    }
    return nullptr;
}

// Calls onPage on the update thread, at the moment the window's thread is told of that page.
void onUpdatePage(MainWindow &window, QObject *context, int page, std::function<void()> onPage)
{
    auto emitted = std::make_shared<std::atomic<int>>(0);
    QObject::connect(
        &window.updateThread(), &UpdateFPGAThread::PostUpdateProgressAmount, context,
        [emitted, page, onPage](int) {
            if (++*emitted == page)
                onPage();
        },
        Qt::DirectConnection);
}

} // namespace

class TestUpdateWorkflow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init()
    {
        FlashProgrammer::setPagePausesForTests(true);
        hidDevice.setReadTimeoutMs(WinHID::ReadTimeoutMs);
    }

    void fullUpdateFromEmbeddedImages();
    void alreadyUpdatedQuestion_data();
    void alreadyUpdatedQuestion();
    void pressDuringPhaseOnlyReportsBusy_data();
    void pressDuringPhaseOnlyReportsBusy();

    void cpuPageFailureEndsUpdate();
    void deviceLostInFpgaPhaseReportsQpix();
    void deviceLostNoticedByUpdateFirst();
    void silentDeviceFailsWithinBound();
    void abandonedRunReportsAreDropped();

    void closeAsksDuringAnUpdate_data();
    void closeAsksDuringAnUpdate();
    void closeQuestionLeftOpenGivesWayToTheResult();
    void closingWindowMidUpdate_data();
    void closingWindowMidUpdate();

private:
    // Reports the device lost while an update runs, as the monitor would, and checks nothing of the
    // stopped run reaches the window.
    void abandonRunningUpdate(WorkflowFixture &fixture, int dialogsBefore);

    QByteArray mCpuImage;
    QByteArray mFpgaImage;
    int mCpuPages = 0;
};

void TestUpdateWorkflow::initTestCase()
{
    mCpuImage = WorkflowFixture::resource(WorkflowFixture::EmbeddedCpuImage);
    mFpgaImage = WorkflowFixture::resource(WorkflowFixture::EmbeddedFpgaImage);
    mCpuPages = WorkflowFixture::pageCount(mCpuImage);
}

void TestUpdateWorkflow::fullUpdateFromEmbeddedImages()
{
    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}));
    QVERIFY(fixture.connectDevice());
    const QString connected = fixture.status();
    MainWindow &window = fixture.window();
    // The CPU run is slow to return after its report, so the window handles the report while it still runs.
    QObject context;
    QObject::connect(
        &window.updateThread(), &UpdateFPGAThread::PostFPGAUpdateComplete, &context,
        [](const QString &phase) {
            if (phase == QLatin1String("CPU"))
                QThread::msleep(ReturnDelayMs);
        },
        Qt::DirectConnection);

    window.qpixUi().mUpdatePushButton->click();
    QVERIFY(fixture.waitForStatus(FpgaComplete));

    QStringList stages = fixture.stages();
    // The last report may be sampled only after its result dialog has closed.
    if (stages.last() == QStringLiteral("Complete! | ") + FpgaComplete)
        stages.removeLast();
    QCOMPARE(stages,
        (QStringList {UpdatingCpu + " | " + connected, UpdatingFpga + " | " + CpuComplete,
            QStringLiteral("Complete! | ") + CpuComplete}));
    QVERIFY(wellFormedPhase(fixture.progressDuring(UpdatingCpu), mCpuPages));
    QVERIFY(wellFormedPhase(fixture.progressDuring(UpdatingFpga), WorkflowFixture::pageCount(mFpgaImage)));
    for (const WorkflowFixture::Sample &sample : fixture.samples()) {
        if (sample.progress >= 0)
            QCOMPARE(sample.bar, sample.progress);
    }

    const WorkflowFixture::Sample *fpgaStart = findSample(fixture, QStringLiteral("complete CPU ok"));
    QVERIFY(fpgaStart);
    QCOMPARE(fpgaStart->bar, 0);
    QCOMPARE(fixture.answerer().count(), 1);
    verifyResultDialog(fixture.answerer().dialogs().first(), SuccessText, window);
    const WorkflowFixture::Sample *atDialog = findSample(fixture, "dialog " + ResultsTitle);
    QVERIFY(atDialog);
    QCOMPARE(atDialog->bar, 0);
    QCOMPARE(atDialog->progressText, QStringLiteral("Complete!"));

    QCOMPARE(fixture.progressText(), QStringLiteral("Complete!"));
    QCOMPARE(fixture.progressValue(), 0);
    QCOMPARE(window.updatePhase(), 1);
    QVERIFY(!window.updateThread().isRunning());
    QString why;
    QVERIFY2(WorkflowFixture::flashHoldsUpdate(mCpuImage, mFpgaImage, &why), qPrintable(why));
}

void TestUpdateWorkflow::alreadyUpdatedQuestion_data()
{
    QTest::addColumn<int>("cpuMinor");
    QTest::addColumn<int>("fpgaMinor");
    QTest::addColumn<bool>("refreshed");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("starts");

    QTest::newRow("1.2 and 1.9, Cancel") << 2 << 9 << true << int(QMessageBox::Cancel) << true << false;
    QTest::newRow("1.2 and 1.9, Yes") << 2 << 9 << true << int(QMessageBox::Yes) << true << true;
    QTest::newRow("1.2 and 1.8") << 2 << 8 << true << int(QMessageBox::Cancel) << false << true;
    // Newer than the built-in firmware: asked in a question of its own, and No keeps it.
    QTest::newRow("1.10 and 1.9, No") << 10 << 9 << true << int(QMessageBox::No) << true << false;
    QTest::newRow("1.10 and 1.9, Yes") << 10 << 9 << true << int(QMessageBox::Yes) << true << true;
    // The comparison is with the "Update:" column as it stands, still "0.0" before the first refresh.
    QTest::newRow("1.2 and 1.9, not yet refreshed")
        << 2 << 9 << false << int(QMessageBox::Cancel) << false << true;
}

void TestUpdateWorkflow::alreadyUpdatedQuestion()
{
    QFETCH(int, cpuMinor);
    QFETCH(int, fpgaMinor);
    QFETCH(bool, refreshed);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, starts);

    WorkflowFixture fixture(WorkflowFixture::device({1, uint16_t(cpuMinor)}, {1, uint16_t(fpgaMinor)}));
    QVERIFY(fixture.connectDevice(refreshed));
    MainWindow &window = fixture.window();
    const QString marker = QStringLiteral("before");
    const int markedBar = 42;
    fixture.markWidgets(marker, markedBar);
    fixture.answerer().answer(QMessageBox::StandardButton(answer));

    window.qpixUi().mUpdatePushButton->click();

    QCOMPARE(fixture.answerer().count(), asked ? 1 : 0);
    if (asked) {
        const DialogAnswerer::Dialog &question = fixture.answerer().dialogs().first();
        QCOMPARE(question.title, QStringLiteral("Q-PIX Update"));
        QCOMPARE(question.icon, QMessageBox::Warning);
        if (cpuMinor == 10) {
            QVERIFY(question.text.contains(QStringLiteral("newer firmware (CPU 1.10, FPGA 1.9)")));
            QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
            QVERIFY(question.hasDefaultButton);
        } else {
            QCOMPARE(question.text, QuestionText);
            QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::Cancel);
        }
        QCOMPARE(question.parent, static_cast<QWidget *>(&window));
    }
    QCOMPARE(window.updatePhase(), 0);
    // The bar is not reset when an update starts; the first progress value moves it.
    QCOMPARE(fixture.progressValue(), markedBar);
    QCOMPARE(fixture.status(), marker);
    if (!starts) {
        QCOMPARE(fixture.progressText(), marker);
        QVERIFY(!window.updateThread().isRunning());
        QVERIFY(VirtualQpix::state().erases.empty());
        return;
    }
    QCOMPARE(fixture.progressText(), UpdatingCpu);
    QVERIFY(fixture.waitForProgress(UpdatingCpu, 1));
    QVERIFY(!VirtualQpix::state().erases.empty());
}

void TestUpdateWorkflow::pressDuringPhaseOnlyReportsBusy_data()
{
    QTest::addColumn<QString>("phaseText");
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("betweenPhases");

    QTest::newRow("CPU phase") << UpdatingCpu << 0 << false;
    // The CPU run has ended and its report waits in the window's queue: the update is still in progress.
    QTest::newRow("CPU report not yet handled") << UpdatingCpu << 0 << true;
    QTest::newRow("FPGA phase") << UpdatingFpga << 1 << false;
}

void TestUpdateWorkflow::pressDuringPhaseOnlyReportsBusy()
{
    QFETCH(QString, phaseText);
    QFETCH(int, phase);
    QFETCH(bool, betweenPhases);

    // Versions equal to the carried ones: a press that got past the busy check would ask the question.
    WorkflowFixture fixture(WorkflowFixture::device({1, 2}, {1, 9}));
    QVERIFY(fixture.connectDevice());
    MainWindow &window = fixture.window();
    QObject context;
    std::atomic<bool> cpuReported {false};
    QObject::connect(
        &window.updateThread(), &UpdateFPGAThread::PostFPGAUpdateComplete, &context,
        [&cpuReported] { cpuReported = true; }, Qt::DirectConnection);
    fixture.answerer().answer(QMessageBox::Yes);
    window.qpixUi().mUpdatePushButton->click();
    QCOMPARE(fixture.answerer().count(), 1);
    if (betweenPhases) {
        // No event is processed here, so the report stays queued.
        const QDeadlineTimer deadline(WorkflowFixture::UpdateTimeoutMs);
        while (!(cpuReported && window.updateThread().isFinished()) && !deadline.hasExpired())
            QThread::msleep(1);
        QVERIFY(window.updateThread().isFinished());
    } else {
        QVERIFY(fixture.waitForProgress(phaseText, 5));
    }

    window.updateDevicePressed();
    QCOMPARE(fixture.status(), Busy);
    fixture.window().mainUi().appStatusLabel->clear();
    window.qpixUi().mUpdatePushButton->click();
    QCOMPARE(fixture.status(), Busy);
    QCOMPARE(fixture.answerer().count(), 1);
    QCOMPARE(fixture.progressText(), phaseText);
    QCOMPARE(window.updatePhase(), phase);

    // The running update goes on as if nothing had been pressed (now without the page pauses, which only
    // cost time here).
    FlashProgrammer::setPagePausesForTests(false);
    QVERIFY(fixture.waitForStatus(FpgaComplete));
    QCOMPARE(fixture.answerer().count(), 2);
    verifyResultDialog(fixture.answerer().dialogs().last(), SuccessText, window);
    QVERIFY(wellFormedPhase(fixture.progressDuring(UpdatingFpga), WorkflowFixture::pageCount(mFpgaImage)));
    QString why;
    QVERIFY2(WorkflowFixture::flashHoldsUpdate(mCpuImage, mFpgaImage, &why), qPrintable(why));
}

void TestUpdateWorkflow::cpuPageFailureEndsUpdate()
{
    VirtualQpix::Config config = WorkflowFixture::device({1, 1}, {1, 8});
    config.failPageProgram = 3;
    WorkflowFixture fixture(config);
    MainWindow &window = fixture.window();
    // This failure is the update thread's own: the monitor must not notice the device leave meanwhile.
    window.disconnectDetectThread().setPauseMs(WorkflowFixture::UpdateTimeoutMs);
    QVERIFY(fixture.connectDevice());
    const QString connected = fixture.status();

    window.qpixUi().mUpdatePushButton->click();
    QVERIFY(fixture.waitForStatus(UpdateFailedStatus, WorkflowFixture::ReportTimeoutMs));

    QCOMPARE(fixture.answerer().count(), 1);
    verifyResultDialog(fixture.answerer().dialogs().first(), failureText(QStringLiteral("CPU")), window);
    // The dialog comes first; the progress text and the bar change once it is closed.
    const WorkflowFixture::Sample *atDialog = findSample(fixture, "dialog " + ResultsTitle);
    QVERIFY(atDialog);
    QCOMPARE(atDialog->progressText, UpdatingCpu);
    QCOMPARE(atDialog->status, connected);

    QCOMPARE(fixture.progressDuring(UpdatingCpu).size(), 2);
    QCOMPARE(fixture.progressText(), QStringLiteral("FAILED!"));
    QCOMPARE(fixture.progressValue(), 0);
    QCOMPARE(window.updatePhase(), 0);
    QVERIFY(!fixture.stages().join('\n').contains(UpdatingFpga));
    QTRY_VERIFY(!window.updateThread().isRunning());
    for (const VirtualQpix::EraseRecord &erase : VirtualQpix::state().erases)
        QVERIFY(erase.address < FpgaFlashAddress);
    const std::optional<VirtualQpix::ImageHeader> header = VirtualQpix::state().header;
    QVERIFY(header);
    QCOMPARE(header->kind, ImageKindCpu);
}

void TestUpdateWorkflow::deviceLostInFpgaPhaseReportsQpix()
{
    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}));
    QVERIFY(fixture.connectDevice());
    MainWindow &window = fixture.window();

    // The device leaves between two FPGA pages and the monitor sees it before the update thread's next
    // exchange would: the update thread is held until the monitor has posted.
    QObject context;
    std::atomic<bool> monitorPosted {false};
    QObject::connect(
        &window.disconnectDetectThread(), &DisconnectDetectThread::PostConnectionStatus, &context,
        [&monitorPosted] { monitorPosted = true; }, Qt::DirectConnection);
    onUpdatePage(window, &context, mCpuPages + FpgaPagesBeforeFault, [&monitorPosted] {
        VirtualQpix::unplug();
        const QDeadlineTimer deadline(WorkflowFixture::ReportTimeoutMs);
        while (!monitorPosted && !deadline.hasExpired())
            QThread::msleep(1);
    });

    window.qpixUi().mUpdatePushButton->click();
    QTRY_VERIFY(fixture.status().startsWith(QStringLiteral("Disconnected")));
    QTRY_VERIFY(!window.updateThread().isRunning());
    // The run has ended, so all it reported is queued already: delivered, and dropped, here.
    QCoreApplication::processEvents();

    QCOMPARE(fixture.answerer().count(), 1);
    verifyResultDialog(fixture.answerer().dialogs().first(), failureText(QStringLiteral("Q-PIX")), window);
    const WorkflowFixture::Sample *atDialog = findSample(fixture, "dialog " + ResultsTitle);
    QVERIFY(atDialog);
    QCOMPARE(atDialog->progressText, UpdatingFpga);
    QCOMPARE(atDialog->status, CpuComplete);

    // The code's own text, then what the update left the Q-PIX as: its CPU firmware is in place.
    QCOMPARE(fixture.status(),
        QStringLiteral("Disconnected. ") + nextStep(UnitState::FpgaIncomplete, true).sentence);
    // All of it can be read: the status line wraps, and the window grows to hold it, and shrinks back.
    const QLabel *status = window.mainUi().appStatusLabel;
    const int growth = status->height() - 31;
    QVERIFY(growth > 0);
    QVERIFY2(status->height() >= status->heightForWidth(status->width()), qPrintable(fixture.status()));
    QCOMPARE(window.minimumHeight(), window.maximumHeight());
    const int grownHeight = window.minimumHeight();
    window.PostAppStatusMessage(QStringLiteral("Q-PIX connected!"));
    QCOMPARE(status->height(), 31);
    QCOMPARE(window.minimumHeight(), grownHeight - growth);
    QCOMPARE(window.maximumHeight(), grownHeight - growth);
    QVERIFY(fixture.showsNoDevicePage());
    QCOMPARE(fixture.progressText(), QStringLiteral("FAILED!"));
    QCOMPARE(fixture.progressValue(), 0);
    QCOMPARE(window.updatePhase(), 1);
}

void TestUpdateWorkflow::deviceLostNoticedByUpdateFirst()
{
    // The usual order: the run's next write fails at once, well before the monitor's next look.
    VirtualQpix::Config config = WorkflowFixture::device({1, 1}, {1, 8});
    config.unplugAtPage = mCpuPages + FpgaPagesBeforeFault;
    WorkflowFixture fixture(config);
    QVERIFY(fixture.connectDevice());
    MainWindow &window = fixture.window();

    window.qpixUi().mUpdatePushButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(fixture.showsNoDevicePage(), WorkflowFixture::UpdateTimeoutMs);
    QTRY_VERIFY(!window.updateThread().isRunning());

    QCOMPARE(fixture.answerer().count(), 1);
    verifyResultDialog(fixture.answerer().dialogs().first(), failureText(QStringLiteral("Q-PIX")), window);
    QCOMPARE(fixture.progressText(), QStringLiteral("FAILED!"));
    QCOMPARE(window.updatePhase(), 1);
}

void TestUpdateWorkflow::silentDeviceFailsWithinBound()
{
    // Short reads: the bound is what counts here, not how long the product's reads are.
    hidDevice.setReadTimeoutMs(50);
    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}));
    QVERIFY(fixture.connectDevice());
    MainWindow &window = fixture.window();
    QObject context;
    onUpdatePage(window, &context, CpuPagesBeforeFault, [] { VirtualQpix::setStalled(true); });

    window.qpixUi().mUpdatePushButton->click();
    // Every wait on the device is bounded, so the phase ends on its own.
    QVERIFY(fixture.waitForStatus(UpdateFailedStatus, WorkflowFixture::UpdateTimeoutMs));

    QCOMPARE(fixture.answerer().count(), 1);
    verifyResultDialog(fixture.answerer().dialogs().first(), failureText(QStringLiteral("CPU")), window);
    QCOMPARE(fixture.progressDuring(UpdatingCpu).size(), CpuPagesBeforeFault);
    QCOMPARE(fixture.progressText(), QStringLiteral("FAILED!"));
    QCOMPARE(window.updatePhase(), 0);
}

void TestUpdateWorkflow::abandonRunningUpdate(WorkflowFixture &fixture, int dialogsBefore)
{
    MainWindow &window = fixture.window();
    // The window looks away for a moment, so reports of the run pile up in its queue.
    QThread::msleep(PileUpMs);
    QSignalSpy barValues(window.qpixUi().mUpdateProgressProgressBar, &QProgressBar::valueChanged);
    window.PostConnectionStatus(QStringLiteral("Not Found"), StatusDisconnected);
    QCOMPARE(fixture.answerer().count(), dialogsBefore + 1);
    verifyResultDialog(fixture.answerer().dialogs().last(), failureText(QStringLiteral("Q-PIX")), window);
    QTRY_VERIFY_WITH_TIMEOUT(!window.updateThread().isRunning(), WorkflowFixture::ReportTimeoutMs);
    // The run has ended, so all it reported is queued already: delivered, and dropped, here.
    QCoreApplication::processEvents();

    // Only the failure path's own reset moves the bar.
    for (const QList<QVariant> &value : qAsConst(barValues))
        QCOMPARE(value.first().toInt(), 0);
    QCOMPARE(fixture.progressValue(), 0);
    QCOMPARE(fixture.progressText(), QStringLiteral("FAILED!"));
    // How far the abandoned run got before it was stopped is its own affair; a next step follows the code.
    QVERIFY2(fixture.status().startsWith(QStringLiteral("Disconnected. ")), qPrintable(fixture.status()));
    QCOMPARE(fixture.answerer().count(), dialogsBefore + 1);
}

void TestUpdateWorkflow::abandonedRunReportsAreDropped()
{
    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}));
    QVERIFY(fixture.connectDevice());
    MainWindow &window = fixture.window();
    window.qpixUi().mUpdatePushButton->click();
    QVERIFY(fixture.waitForProgress(UpdatingCpu, CpuPagesBeforeFault));
    abandonRunningUpdate(fixture, 0);
    if (QTest::currentTestFailed())
        return;

    // Abandoned again before the window has got back to its queue once since the restart.
    window.updateDevicePressed();
    abandonRunningUpdate(fixture, 1);
    if (QTest::currentTestFailed())
        return;

    // A new update right away runs from its first page to its result: no answer the stopped runs left
    // queued is taken for one of its own. No page pauses needed for that.
    FlashProgrammer::setPagePausesForTests(false);
    const int firstSample = fixture.samples().size();
    window.updateDevicePressed();
    QVERIFY(fixture.waitForStatus(FpgaComplete));
    QCOMPARE(fixture.answerer().count(), 3);
    verifyResultDialog(fixture.answerer().dialogs().last(), SuccessText, window);
    QVector<int> cpuProgress;
    for (int i = firstSample; i < fixture.samples().size(); ++i) {
        const WorkflowFixture::Sample &sample = fixture.samples().at(i);
        if (sample.progress < 0)
            continue;
        QCOMPARE(sample.bar, sample.progress);
        if (sample.progressText == UpdatingCpu)
            cpuProgress.append(sample.progress);
    }
    QVERIFY(wellFormedPhase(cpuProgress, mCpuPages));
    QString why;
    QVERIFY2(WorkflowFixture::flashHoldsUpdate(mCpuImage, mFpgaImage, &why), qPrintable(why));
}

void TestUpdateWorkflow::closingWindowMidUpdate_data()
{
    QTest::addColumn<QString>("phaseText");
    QTest::addColumn<bool>("stall");

    QTest::newRow("CPU phase") << UpdatingCpu << false;
    QTest::newRow("FPGA phase") << UpdatingFpga << false;
    QTest::newRow("device stopped answering") << UpdatingCpu << true;
}

void TestUpdateWorkflow::closingWindowMidUpdate()
{
    QFETCH(QString, phaseText);
    QFETCH(bool, stall);

    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}));
    QVERIFY(fixture.connectDevice());
    fixture.window().qpixUi().mUpdatePushButton->click();
    QVERIFY(fixture.waitForProgress(phaseText, 5));
    if (stall) {
        VirtualQpix::setStalled(true);
        // Once a report has reached the silent device, the thread waits on answers that never come.
        const uint64_t reportsBefore = VirtualQpix::state().outputReports;
        QTRY_VERIFY(VirtualQpix::state().outputReports > reportsBefore);
    }
    QVERIFY(fixture.window().updateThread().isRunning());

    qint64 elapsedMs = 0;
    QVERIFY2(fixture.destroyWindow(&elapsedMs), "a worker thread outlived the window");
    QVERIFY2(elapsedMs < CloseBoundMs, qPrintable(QStringLiteral("closing took %1 ms").arg(elapsedMs)));
}

void TestUpdateWorkflow::closeAsksDuringAnUpdate_data()
{
    QTest::addColumn<bool>("updating");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closes");

    QTest::newRow("no update: closes without a question") << false << int(QMessageBox::NoButton) << true;
    QTest::newRow("Keep Updating (also Escape)") << true << int(QMessageBox::Cancel) << false;
    QTest::newRow("Stop and Close") << true << int(QMessageBox::Discard) << true;
}

void TestUpdateWorkflow::closeAsksDuringAnUpdate()
{
    QFETCH(bool, updating);
    QFETCH(int, answer);
    QFETCH(bool, closes);

    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}));
    QVERIFY(fixture.connectDevice());
    MainWindow &window = fixture.window();
    window.show();
    if (updating) {
        window.qpixUi().mUpdatePushButton->click();
        QVERIFY(fixture.waitForProgress(UpdatingCpu, 5));
        fixture.answerer().answer(QMessageBox::StandardButton(answer));
    }
    QString keepText;
    QString stopText;
    bool escapeKeeps = false;
    bool enterKeeps = false;
    fixture.answerer().onMessageBox([&](QMessageBox *box, const DialogAnswerer::Dialog &) {
        if (!box->button(QMessageBox::Cancel) || !box->button(QMessageBox::Discard))
            return;
        keepText = box->button(QMessageBox::Cancel)->text();
        stopText = box->button(QMessageBox::Discard)->text();
        escapeKeeps = box->escapeButton() == box->button(QMessageBox::Cancel);
        enterKeeps = box->defaultButton() == box->button(QMessageBox::Cancel);
    });
    const int recordsBefore = readUpdateRecords(defaultUpdateRecordPath()).size();

    QCOMPARE(window.close(), closes);

    if (!updating) {
        QCOMPARE(fixture.answerer().count(), 0);
        return;
    }
    QCOMPARE(fixture.answerer().count(), 1);
    const DialogAnswerer::Dialog &question = fixture.answerer().dialogs().first();
    QCOMPARE(question.title, QStringLiteral("Update in Progress"));
    QCOMPARE(question.icon, QMessageBox::Warning);
    QVERIFY(question.text.contains(QStringLiteral("without working firmware")));
    QVERIFY(question.text.contains(QStringLiteral("plugged in")));
    QCOMPARE(keepText, QStringLiteral("Keep Updating"));
    QCOMPARE(stopText, QStringLiteral("&Stop and Close"));
    QVERIFY(escapeKeeps);
    QVERIFY(enterKeeps);
    if (!closes) {
        // The update goes on to its end as if nothing had happened.
        QVERIFY(window.isVisible());
        FlashProgrammer::setPagePausesForTests(false);
        QVERIFY(fixture.waitForStatus(FpgaComplete));
        return;
    }
    // Stopped between two reports and recorded as stopped by the user.
    QVERIFY(!window.updateSession().isRunning());
    QVERIFY(window.updateThread().wait(CloseBoundMs));
    const QVector<QJsonObject> records = readUpdateRecords(defaultUpdateRecordPath());
    QCOMPARE(records.size(), recordsBefore + 1);
    QCOMPARE(records.last().value(QStringLiteral("result")).toString(), QStringLiteral("stopped"));
    QCOMPARE(records.last().value(QStringLiteral("frontEnd")).toString(), QStringLiteral("window"));
}

void TestUpdateWorkflow::closeQuestionLeftOpenGivesWayToTheResult()
{
    WorkflowFixture fixture(WorkflowFixture::device({1, 1}, {1, 8}));
    QVERIFY(fixture.connectDevice());
    MainWindow &window = fixture.window();
    window.show();
    window.qpixUi().mUpdatePushButton->click();
    QVERIFY(fixture.waitForProgress(UpdatingCpu, 5));
    FlashProgrammer::setPagePausesForTests(false);

    // Nobody answers the question; the update runs to its end under it. The result box is answered here,
    // since the answerer is busy with the question.
    QPointer<QMessageBox> question;
    QStringList shownWhileAsked;
    bool questionOpenAtResult = true;
    bool questionClosedItself = false;
    QTimer resultAnswerer;
    connect(&resultAnswerer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == question || !box->isVisible())
            return;
        shownWhileAsked << box->windowTitle() + QStringLiteral(": ") + box->text();
        questionOpenAtResult = question && question->isVisible();
        box->button(QMessageBox::Ok)->click();
    });
    fixture.answerer().onMessageBox([&](QMessageBox *box, const DialogAnswerer::Dialog &) {
        if (box->windowTitle() != QLatin1String("Update in Progress"))
            return;
        question = box;
        resultAnswerer.start(10);
        questionClosedItself = QTest::qWaitFor(
            [&] { return !question || !question->isVisible(); }, WorkflowFixture::UpdateTimeoutMs);
    });

    // The question went away by itself, so the window stays, with the result shown and nothing stopped.
    QVERIFY(!window.close());
    QVERIFY(questionClosedItself);
    QVERIFY(window.isVisible());
    QCOMPARE(shownWhileAsked.size(), 1);
    QVERIFY2(shownWhileAsked.first().contains(QLatin1String("Update Successful!")),
        qPrintable(shownWhileAsked.first()));
    QVERIFY(!questionOpenAtResult);
    QVERIFY(fixture.waitForStatus(FpgaComplete));
    QVERIFY(!window.updateSession().isRunning());
    QCOMPARE(VirtualQpix::state().lastVerifyMatched, true);
}

QTEST_MAIN(TestUpdateWorkflow)
#include "tst_updateworkflow.moc"
