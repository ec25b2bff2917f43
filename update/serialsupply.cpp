#include "serialsupply.h"

#include "serialledger.h"

bool SerialSupply::promise()
{
    if (!mLedger || mLedger->remaining() - mPromised <= 0)
        return false;
    ++mPromised;
    return true;
}

void SerialSupply::release()
{
    if (mPromised > 0)
        --mPromised;
}

QString SerialSupply::take(
    const QString &port, const QString &path, const QString &serialBefore, QString *why)
{
    release();
    return mLedger ? mLedger->reserve(port, path, serialBefore, why) : QString();
}

void SerialSupply::given(const QString &serial)
{
    if (mLedger)
        mLedger->markGiven(serial);
}

void SerialSupply::failed(const QString &serial, const QString &cause)
{
    if (mLedger)
        mLedger->markFailed(serial, cause);
}

QString SerialSupply::exhaustedText() const
{
    return QStringLiteral("no serial number is left in %1")
        .arg(mLedger ? mLedger->range().text() : QString());
}
