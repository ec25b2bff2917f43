/*
 * Supplies what update tests need around the update thread: a connected virtual device, input
 * files, queries on the device's traffic log and a recorder for the thread's signals. A test
 * resets and opens the device first, runs the thread, then waits with waitFinished() so that
 * queued signals reach the recorder before it is read. File helpers abort the test program on
 * failure, so callers need not check their results.
 */
#include "updatefixture.h"

#include "testimages.h"
#include "winhid.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

namespace UpdateFixture {

bool connectDevice(const VirtualQpix::Config &config)
{
    // Reset comes before opening, so the handle belongs to the device with the new settings.
    VirtualQpix::reset(config);
    return hidDevice.open(VirtualQpix::VendorId, VirtualQpix::HdmiProductId) == 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

std::vector<uint8_t> toVector(const QByteArray &bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

QByteArray bootImage(int words)
{
    return TestImages::bootImage(words);
}

QByteArray writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path.toUtf8();
}

QByteArray sizedFile(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        qFatal("cannot size %s", qPrintable(path));
    return path.toUtf8();
}

std::vector<VirtualQpix::Report> sentReports()
{
    std::vector<VirtualQpix::Report> sent;
    for (const VirtualQpix::TrafficEntry &entry : VirtualQpix::traffic()) {
        if (entry.direction == VirtualQpix::TrafficEntry::Out)
            sent.push_back(entry.bytes);
    }
    return sent;
}

int countSent(uint8_t code)
{
    int count = 0;
    for (const VirtualQpix::Report &report : sentReports())
        count += report[0] == code ? 1 : 0;
    return count;
}

int positionOfSent(uint8_t code, int nth)
{
    const std::vector<VirtualQpix::Report> sent = sentReports();
    for (size_t i = 0; i < sent.size(); ++i) {
        // nth counts down only on a matching code. If the codes sent are 5, 6, 5, then code 5 with
        // nth 2 gives position 3, and nth 3 gives 0.
        if (sent[i][0] == code && --nth == 0)
            return int(i) + 1;
    }
    return 0;
}

std::vector<uint32_t> eraseNumbers()
{
    std::vector<uint32_t> numbers;
    for (const VirtualQpix::EraseRecord &erase : VirtualQpix::state().erases)
        numbers.push_back(erase.number);
    return numbers;
}

bool waitFinished(UpdateFPGAThread &thread, int timeoutMs)
{
    if (!QTest::qWaitFor([&] { return thread.isFinished(); }, timeoutMs))
        return false;
    // The thread may have finished with its last signals still queued here, so they are delivered
    // now rather than at some later event loop run.
    QCoreApplication::sendPostedEvents();
    return true;
}

PhaseRecorder::PhaseRecorder(UpdateFPGAThread *thread)
{
    connect(thread, &UpdateFPGAThread::PostUpdateProgressAmount, this, &PhaseRecorder::onProgress);
    connect(thread, &UpdateFPGAThread::PostUpdateProgressBatch, this, &PhaseRecorder::onBatch);
    connect(thread, &UpdateFPGAThread::PostFPGAUpdateComplete, this, &PhaseRecorder::onComplete);
}

// Signals still queued at this point arrive afterwards and count towards the next run, so finish
// the wait before clearing.
void PhaseRecorder::clear()
{
    progress.clear();
    batched.clear();
    completions.clear();
    progressAfterCompletion = 0;
    batchesAfterCompletion = 0;
}

void PhaseRecorder::onProgress(int value)
{
    progress.append(value);
    // Progress 10, a completion, then progress 20 leaves this counter at 1, which shows a signal
    // out of order.
    if (!completions.isEmpty())
        ++progressAfterCompletion;
}

void PhaseRecorder::onBatch(const QVector<int> &values)
{
    // Values are joined into one list, but the counter below goes up once per batch, not per
    // value.
    batched += values;
    if (!completions.isEmpty())
        ++batchesAfterCompletion;
}

void PhaseRecorder::onComplete(const QString &message, ErrorCodes success)
{
    completions.append(qMakePair(message, success));
}

} // namespace UpdateFixture
