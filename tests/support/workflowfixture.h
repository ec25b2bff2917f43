#pragma once

#include "windowfixture.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <memory>

// The window fixture with the device found by a real scan, and what the window shows sampled after each
// update report it handles and at each dialog.
class WorkflowFixture : public WindowFixture
{
public:
    static constexpr int UpdateTimeoutMs = 180000;

    static constexpr const char *EmbeddedCpuImage = ":/resources/Q-PIX_1_02.img";
    static constexpr const char *EmbeddedFpgaImage = ":/resources/Q-PIX_1_09.bin";

    // What the window showed at one moment: after it handled an update report, or while a dialog was open.
    struct Sample
    {
        QString event; // "progress", "complete <phase> <result>" or "dialog <title>"
        QString progressText;
        QString status;
        int bar = 0;
        int progress = -1; // the value of a progress report
    };

    explicit WorkflowFixture(const VirtualQpix::Config &config, bool developerMode = false);
    ~WorkflowFixture() override;

    // Scans until the device is shown connected, then refreshes the device page as the timer would.
    bool connectDevice(bool refresh = true);

    QString progressText() const;
    int progressValue() const;
    // Marks the status line, progress text and bar so that a change shows.
    void markWidgets(const QString &text, int bar);

    const QVector<Sample> &samples() const { return mSamples; }
    // The distinct "progress text | status" pairs the samples went through, in order.
    QStringList stages() const;
    // The progress values the window took while it showed this progress text.
    QVector<int> progressDuring(const QString &progressText) const;
    int completions() const;

    bool waitForStatus(const QString &status, int timeoutMs = UpdateTimeoutMs);
    // Waits until the window has taken this many progress values while showing the progress text.
    bool waitForProgress(const QString &progressText, int count, int timeoutMs = ReportTimeoutMs);

    static VirtualQpix::Config device(VirtualQpix::Version cpu, VirtualQpix::Version fpga);
    static QByteArray resource(const char *path);
    // Pages of an image, so the number of progress values its phase sends.
    static int pageCount(const QByteArray &image);
    // Empty when the virtual flash holds exactly expected at address.
    static QString flashDifference(uint32_t address, const QByteArray &expected);
    // The image header record the FPGA phase programs at page 0x600 for this image.
    static QByteArray fpgaHeader(const QByteArray &image);
    static bool flashHoldsUpdate(const QByteArray &cpuImage, const QByteArray &fpgaImage, QString *why);

private:
    Sample sample(const QString &event) const;

    QObject mRecorder;
    QVector<Sample> mSamples;
};
