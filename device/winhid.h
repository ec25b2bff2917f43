#pragma once

#include <QStringList>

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

    using Exclusive = std::unique_lock<std::recursive_mutex>;

    WinHID();
    virtual ~WinHID();
    WinHID(const WinHID &) = delete;
    WinHID &operator=(const WinHID &) = delete;

    QStringList enumerate();
    int open(quint16 vendorId, quint16 productId);
    // Returns hidapi's count including the report id byte (65 for a full report), or -1.
    int write(quint8 reportId, const quint8 *data, quint8 length);
    // Returns the data bytes received (64), 0 when the bounded wait expired, or -1.
    int read(quint8 reportId, quint8 *dest, quint8 length);
    void close();
    bool isOpen() const;

    // Tests shorten the bounded wait of a read; the product keeps ReadTimeoutMs.
    void setReadTimeoutMs(int ms) { mReadTimeoutMs = ms; }
    int readTimeoutMs() const { return mReadTimeoutMs; }

    // Held for a whole exchange so two threads never interleave their reports.
    Exclusive exclusive() { return Exclusive(mMutex); }

    static QString deviceEntry(quint16 vendorId, quint16 productId);

private:
    mutable std::recursive_mutex mMutex;
    hid_device_ *mHandle = nullptr;
    std::atomic<int> mReadTimeoutMs {ReadTimeoutMs};
};

extern WinHID hidDevice;
