/*
 * Drives the window through a real update against the virtual device and keeps a log of what it
 * showed. The constructor hooks the update thread's progress and completion signals and the dialog
 * answerer, and each hook appends a sample of the widgets to one list. The stage, progress and
 * completion queries are worked out from that list, so they see nothing until the event loop has
 * delivered the reports. A test connects the device first, starts an update, waits, then reads the
 * list and compares the virtual flash with the images.
 */
#include "workflowfixture.h"

#include "imageheader.h"

#include <QFile>
#include <QtEndian>
#include <QtTest>

namespace {

// Any code but UpdateSucceeded reads "failed". completions() counts by the leading "complete", so
// that word has to stay in front.
QString completionEvent(const QString &phase, ErrorCodes success)
{
    return QStringLiteral("complete %1 %2").arg(phase, success == UpdateSucceeded ? "ok" : "failed");
}

} // namespace

WorkflowFixture::WorkflowFixture(const VirtualQpix::Config &config, bool developerMode)
    : WindowFixture(config, developerMode, TestPauseMs)
{
    // Tests refresh the device page themselves, so the "Update:" column changes only when they say.
    window().refreshTimer()->stop();

    // Connected after the window: for each report the window's slot has run when the sample is taken.
    UpdateFPGAThread *thread = &window().updateThread();
    // With mRecorder as the context, the lambda runs from the event loop of the thread that built
    // the fixture, so it may read widgets and append without a lock.
    QObject::connect(
        thread, &UpdateFPGAThread::PostUpdateProgressAmount, &mRecorder,
        [this](int progress) {
            Sample taken = sample(QStringLiteral("progress"));
            taken.progress = progress;
            mSamples.append(taken);
        },
        Qt::QueuedConnection);
    // Queued like the progress reports and to the same receiver, so a completion sample lands
    // behind the progress values the thread sent before it.
    QObject::connect(
        thread, &UpdateFPGAThread::PostFPGAUpdateComplete, &mRecorder,
        [this](const QString &phase, ErrorCodes success) {
            mSamples.append(sample(completionEvent(phase, success)));
        },
        Qt::QueuedConnection);
    // Runs while the dialog is open. The sample's progress stays at -1, which keeps it out of
    // progressDuring().
    answerer().onMessageBox([this](QMessageBox *, const DialogAnswerer::Dialog &dialog) {
        mSamples.append(sample(QStringLiteral("dialog ") + dialog.title));
    });
}

WorkflowFixture::~WorkflowFixture()
{
    // Derived members are destroyed before the base's, so without this the window would outlive
    // the recorder and the sample list.
    endWindow();
}

bool WorkflowFixture::connectDevice(bool refresh)
{
    if (!scanUntilConnected())
        return false;
    // The refresh may start the timer again, so it is stopped once more; without a refresh it
    // stays as the scan left it.
    if (refresh) {
        window().mUpdateQpixUI();
        window().refreshTimer()->stop();
    }
    return true;
}

QString WorkflowFixture::progressText() const
{
    return window().qpixUi().mUpdateProgressMessageLabel->text();
}

int WorkflowFixture::progressValue() const
{
    return window().qpixUi().mUpdateProgressProgressBar->value();
}

void WorkflowFixture::markWidgets(const QString &text, int bar)
{
    window().mainUi().appStatusLabel->setText(text);
    window().qpixUi().mUpdateProgressMessageLabel->setText(text);
    window().qpixUi().mUpdateProgressProgressBar->setValue(bar);
}

WorkflowFixture::Sample WorkflowFixture::sample(const QString &event) const
{
    Sample taken;
    taken.event = event;
    taken.progressText = progressText();
    taken.status = status();
    taken.bar = progressValue();
    return taken;
}

QStringList WorkflowFixture::stages() const
{
    QStringList stages;
    for (const Sample &taken : mSamples) {
        const QString stage = taken.progressText + QStringLiteral(" | ") + taken.status;
        // Only neighbours are compared, so a stage the window returns to is listed again: A, A, B,
        // A gives A, B, A.
        if (stages.isEmpty() || stages.last() != stage)
            stages.append(stage);
    }
    return stages;
}

QVector<int> WorkflowFixture::progressDuring(const QString &progressText) const
{
    QVector<int> values;
    for (const Sample &taken : mSamples) {
        if (taken.progress >= 0 && taken.progressText == progressText)
            values.append(taken.progress);
    }
    return values;
}

int WorkflowFixture::completions() const
{
    int count = 0;
    for (const Sample &taken : mSamples)
        count += taken.event.startsWith(QStringLiteral("complete")) ? 1 : 0;
    return count;
}

bool WorkflowFixture::waitForStatus(const QString &status, int timeoutMs)
{
    // qWaitFor runs the event loop, which delivers the queued reports. It looks at the label as it
    // is now, so a status that comes and goes between two looks is missed; waitForProgress() reads
    // the recorded samples and has no such gap.
    return QTest::qWaitFor([&] { return this->status() == status; }, timeoutMs);
}

bool WorkflowFixture::waitForProgress(const QString &progressText, int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return progressDuring(progressText).size() >= count; }, timeoutMs);
}

VirtualQpix::Config WorkflowFixture::device(VirtualQpix::Version cpu, VirtualQpix::Version fpga)
{
    VirtualQpix::Config config;
    config.cpuVersion = cpu;
    config.fpgaVersion = fpga;
    return config;
}

QByteArray WorkflowFixture::resource(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", path);
    return file.readAll();
}

int WorkflowFixture::pageCount(const QByteArray &image)
{
    // Rounds up: one byte past a full page counts as another page, and an empty image has none.
    return int((image.size() + VirtualQpix::PageSize - 1) / VirtualQpix::PageSize);
}

QString WorkflowFixture::flashDifference(uint32_t address, const QByteArray &expected)
{
    return QString::fromStdString(
        VirtualQpix::compareFlash(address, std::vector<uint8_t>(expected.begin(), expected.end())));
}

QByteArray WorkflowFixture::fpgaHeader(const QByteArray &image)
{
    // Five 32-bit words, 20 bytes in all, stored little-endian whatever the host. The checksum
    // covers the image alone, not the header.
    const quint32 words[] = {ImageKindFpga, FpgaFlashAddress, quint32(image.size()), 0,
        VirtualQpix::crc32(reinterpret_cast<const uint8_t *>(image.constData()), size_t(image.size()))};
    QByteArray header(int(sizeof words), '\0');
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
        qToLittleEndian(words[i], header.data() + sizeof(quint32) * i);
    return header;
}

bool WorkflowFixture::flashHoldsUpdate(const QByteArray &cpuImage, const QByteArray &fpgaImage, QString *why)
{
    // The header has the first page of the FPGA area to itself, so the image is compared from one
    // page further on.
    const QString differences[] = {flashDifference(CpuFlashAddress, cpuImage),
        flashDifference(FpgaFlashAddress, fpgaHeader(fpgaImage)),
        flashDifference(FpgaFlashAddress + VirtualQpix::PageSize, fpgaImage)};
    for (const QString &difference : differences) {
        if (!difference.isEmpty()) {
            *why = difference;
            return false;
        }
    }
    // Matching contents do not show that a page was written twice or a command refused, so the
    // device's own counts must be clean too.
    const VirtualQpix::State state = VirtualQpix::state();
    if (!state.deviceErrors.empty() || state.overwriteCount != 0) {
        *why = QStringLiteral("device errors: %1, overwrites: %2")
                   .arg(state.deviceErrors.size())
                   .arg(state.overwriteCount);
        return false;
    }
    return true;
}
