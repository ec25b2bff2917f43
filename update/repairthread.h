#pragma once

#include "postgate.h"
#include "unitstatus.h"
#include "winhid.h"

#include <QByteArray>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <cstdint>

// A repair's work before its update, one pass per start: exactly one boot loader and nothing else of ours
// on the bus, the CPU image loaded into it and started, then the wait for the Q-PIX that firmware brings up
// on the boot loader's own USB port, opened and asked for its status as a scan does. Whatever appears
// elsewhere ends the pass untouched. It leaves that Q-PIX open on hidDevice for the update.
// Reports only through its signals; stop() ends it between two transfers or polls.
class RepairThread : public QThread
{
    Q_OBJECT

public:
    // The started firmware enumerates about half a second later; this is ample.
    static constexpr int AppearTimeoutMs = 10000;
    static constexpr int AppearPollMs = 100;

    explicit RepairThread(QObject *parent = nullptr);
    ~RepairThread() override;

    // The CPU image to load, a file or ":/" resource; the built-in image unless set. Only while idle.
    void setImagePath(const QByteArray &path) { mImagePath = path; }
    // Tests shorten the wait for a Q-PIX that never comes; the product keeps AppearTimeoutMs.
    void setAppearTimeoutMs(int ms) { mAppearTimeoutMs = ms; }

    // Cooperative: the pass ends at its next transfer or poll and, once this returns, emits nothing more.
    void stop();

signals:
    void bootLoaderFound(QString path);
    void loadProgress(int percent);
    // Every piece was taken and the start request sent; the wait for the Q-PIX begins.
    void firmwareStarted();
    void qpixReady(UnitReport report);
    // cause is a RepairFailure; detail is the node of a refused open, the holder of a Q-PIX in use, or the
    // boot loader's own words.
    void failed(int cause, QString detail);

protected:
    void run() override;

private:
    template<typename Emit>
    bool post(Emit signal);
    void fail(int cause, const QString &detail = QString());
    bool load(const QString &path);
    // Polls until one known Q-PIX is listed on the boot loader's port; false (after reporting why) when
    // something else came, or came elsewhere, or nothing did.
    bool waitForQpix(const QString &port, WinHID::DeviceInfo *qpix);
    // True when what is listed is one known Q-PIX on that port; otherwise reports why not.
    bool judgeAppeared(const QString &port, const QVector<WinHID::DeviceInfo> &devices);
    void connectQpix(const QString &port, const WinHID::DeviceInfo &qpix);

    QByteArray mImagePath;
    std::atomic<int> mAppearTimeoutMs {AppearTimeoutMs};
    PostGate mPosts {*this};
};
