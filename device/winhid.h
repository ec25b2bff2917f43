#pragma once

#include "unitclaim.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <mutex>

struct hid_device_;

// The program's one door to the device. Every hidapi call goes through here, under one lock.
class WinHID
{
public:
    static constexpr quint16 VendorId = 0x1F6A;
    static constexpr int ReportSize = 64;
    // Far above any healthy answer time, short enough that a stop request is honoured promptly.
    static constexpr int ReadTimeoutMs = 500;

    // Holds the device's lock for a whole exchange so two threads never interleave their reports. Taken
    // again by the thread that holds it, it costs no lock: every report of an exchange takes it once more.
    class Exclusive
    {
    public:
        explicit Exclusive(const WinHID &device)
        {
            if (device.mOwner.load(std::memory_order_relaxed) != &tThreadMark)
                lock(device);
        }
        ~Exclusive()
        {
            if (mHeld)
                unlock();
        }
        Exclusive(const Exclusive &) = delete;
        Exclusive &operator=(const Exclusive &) = delete;

    private:
        void lock(const WinHID &device);
        void unlock();

        const WinHID *mHeld = nullptr; // null when the calling thread held the lock already
    };

    // Why the last open() failed. Only a refused permission has advice of its own; the rest read as before.
    enum class OpenFailure {
        None,
        PermissionDenied,
        // Another program holds the device: it was left alone, not a single report was sent.
        InUse,
        Other,
    };

    WinHID();
    virtual ~WinHID();
    WinHID(const WinHID &) = delete;
    WinHID &operator=(const WinHID &) = delete;

    QStringList enumerate();
    // What support needs to see of each attached interface with our vendor id.
    struct DeviceInfo
    {
        QString path;
        quint16 productId = 0;
        QString product;
        int interfaceNumber = -1;
    };
    QVector<DeviceInfo> describe();
    int open(quint16 vendorId, quint16 productId);
    // Opens, and claims, the device at this node; results and failures as open().
    int openPath(const QString &path);
    OpenFailure lastOpenFailure() const;
    // The device node of the device the last failed open() was meant for (hidraw's "/dev/hidrawN"); empty
    // after a success or when the device was no longer listed.
    QString lastOpenPath() const;
    // hidapi's own words for the last failed open(), for traces.
    QString lastOpenError() const;
    // Who holds the device when the last open() failed with InUse, such as "qpix-cli, process 4242"; empty
    // when that cannot be told.
    QString lastOpenHolder() const;
    // Returns hidapi's count including the report id byte (65 for a full report), or -1.
    int write(quint8 reportId, const quint8 *data, quint8 length);
    // Returns the data bytes received (64), 0 when the bounded wait expired, or -1.
    int read(quint8 reportId, quint8 *dest, quint8 length);
    // Drops the input reports already waiting, without waiting for more: answers to requests of an earlier
    // exchange that ended early must not be read as answers to the next. Returns how many, or -1.
    int discardPendingInput();
    void close();
    bool isOpen() const;

    // Tests shorten the bounded wait of a read; the product keeps ReadTimeoutMs.
    void setReadTimeoutMs(int ms) { mReadTimeoutMs = ms; }
    int readTimeoutMs() const { return mReadTimeoutMs; }

    // Held for a whole exchange so two threads never interleave their reports.
    Exclusive exclusive() const { return Exclusive(*this); }

    static QString deviceEntry(quint16 vendorId, quint16 productId);

private:
    // Tells the threads apart by address alone; needs no lookup and no initialisation.
    static inline thread_local char tThreadMark = 0;
    mutable std::mutex mMutex;
    // Which thread holds mMutex, by an address of its own; only that thread ever finds its own here.
    mutable std::atomic<const void *> mOwner {nullptr};
    void beginOpen();
    int openNode(const QString &path, quint16 vendorId, quint16 productId);

    hid_device_ *mHandle = nullptr;
    // Held on the device node while the device is open; taken before hidapi opens it, so a device another
    // program holds gets not a single report from us.
    UnitClaim mClaim;
    OpenFailure mLastOpenFailure = OpenFailure::None;
    QString mLastOpenPath;
    QString mLastOpenError;
    QString mLastOpenHolder;
    std::atomic<int> mReadTimeoutMs {ReadTimeoutMs};
};

extern WinHID hidDevice;

// True when the calling thread was asked to stop (QThread::requestInterruption): its device traffic and
// its pauses end at once. Asked before every report, so the thread is looked up once per thread.
bool stopRequestedOnThisThread();
