#pragma once

#include "postgate.h"
#include "repairfailure.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <functional>

// Loads the CPU image at imagePath (a file or ":/" resource) into the RAM of the boot loader at port and
// starts it; None once every piece was taken and the start sent, Stopped when stopped said so before a
// transfer. progress gets the percentage whenever it changes; detail the node of a refused open or the boot
// loader's own words.
RepairFailure loadIntoBootLoader(const QString &port, const QByteArray &imagePath,
    const std::function<bool()> &stopped, const std::function<void(int percent)> &progress, QString *detail);

// One boot loader's load on a thread of its own, for a station that loads several at once and waits for
// what each brings up itself. Reports only through its signals; stop() ends it between two transfers.
class BootLoadThread : public QThread
{
    Q_OBJECT

public:
    explicit BootLoadThread(QObject *parent = nullptr);
    ~BootLoadThread() override;

    // Only while idle.
    void setTarget(const QString &port, const QByteArray &imagePath)
    {
        mPort = port;
        mImagePath = imagePath;
    }
    void stop();

signals:
    void loadProgress(int percent);
    // Every piece was taken and the start sent: the Q-PIX should come up on the same port.
    void loaded();
    // cause is a RepairFailure.
    void failed(int cause, QString detail);

protected:
    void run() override;

private:
    QString mPort;
    QByteArray mImagePath;
    PostGate mPosts {*this};
};
