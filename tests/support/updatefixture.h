#pragma once

#include "errorcodes.h"
#include "updatefpgathread.h"
#include "virtualqpix.h"

#include <QByteArray>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include <cstdint>
#include <vector>

namespace UpdateFixture {

constexpr const char *EmbeddedCpuImage = ":/resources/Q-PIX_1_02.img";
constexpr const char *EmbeddedFpgaImage = ":/resources/Q-PIX_1_09.bin";

// A fresh virtual Q-PIX with the given settings, opened through hidDevice.
bool connectDevice(const VirtualQpix::Config &config = VirtualQpix::Config());

QByteArray readAll(const QString &path);
std::vector<uint8_t> toVector(const QByteArray &bytes);

// A valid CPU boot image carrying `words` 32-bit words of program data.
QByteArray bootImage(int words);

// Writes content to name inside dir; returns the path as the window hands it over.
QByteArray writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content);
// A file of `size` bytes without writing them (sparse where the file system allows).
QByteArray sizedFile(const QTemporaryDir &dir, const QString &name, qint64 size);

// Output reports of the virtual device's traffic log, in order.
std::vector<VirtualQpix::Report> sentReports();
int countSent(uint8_t code);
// 1-based position among all output reports of the nth (1-based) report with this command code; 0 if none.
int positionOfSent(uint8_t code, int nth);
std::vector<uint32_t> eraseNumbers();

// Waits for the run to return and delivers what it posted; false when it did not return within the bound.
bool waitFinished(UpdateFPGAThread &thread, int timeoutMs = 60000);

// Receives the thread's signals on this thread, queued, as the window does.
class PhaseRecorder : public QObject
{
    Q_OBJECT

public:
    explicit PhaseRecorder(UpdateFPGAThread *thread);

    void clear();

    QVector<int> progress;
    // The values of PostUpdateProgressBatch, one after the other.
    QVector<int> batched;
    QVector<QPair<QString, ErrorCodes>> completions;
    int progressAfterCompletion = 0;
    int batchesAfterCompletion = 0;

private:
    void onProgress(int value);
    void onBatch(const QVector<int> &values);
    void onComplete(const QString &message, ErrorCodes success);
};

} // namespace UpdateFixture
