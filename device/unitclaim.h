#pragma once

#include <QString>

// Exclusive use of one device node, across processes and users: hidraw hands every input report to every
// open handle, so two programs on one device would read each other's answers. The claim ends with its
// process, however that ends. Tied to no thread; its owner serialises the calls.
class UnitClaim
{
public:
    enum class Failure {
        None,
        PermissionDenied,
        // Another handle holds the node, in this process or another.
        InUse,
        Other,
    };

    UnitClaim() = default;
    ~UnitClaim();

    // Claims the node at path, letting go of any earlier claim first. False when it cannot be claimed;
    // failure(), errorString() and holder() then tell why.
    bool claim(const QString &path);
    // Does nothing when no claim is held.
    void release();
    bool isHeld() const { return mHandle != NoHandle; }

    Failure failure() const { return mFailure; }
    // The system's words for the last failure, for traces.
    QString errorString() const { return mErrorString; }
    // Who holds the node after an InUse failure, such as "qpix-cli, process 4242"; empty when that cannot
    // be told.
    QString holder() const { return mHolder; }

private:
    Q_DISABLE_COPY(UnitClaim)

    static constexpr qintptr NoHandle = -1;
    // The system's handle that carries the claim.
    qintptr mHandle = NoHandle;
    Failure mFailure = Failure::None;
    QString mErrorString;
    QString mHolder;
};
