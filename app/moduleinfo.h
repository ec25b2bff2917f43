/*
 * Keeps the last values reported for one device as plain fields, without checks or signals.
 * Getters return copies, so a text already fetched does not change when a setter runs later.
 */
#pragma once

#include <QString>

#include <cstdint>

// What the window knows of the connected Q-PIX; GUI thread only.
class ModuleInfo
{
public:
    static constexpr uint32_t NoModuleType = 0xFFFF;

    struct Versions
    {
        QString cpu;
        QString fpga;
    };

    void setVersions(uint32_t fx3Major, uint32_t fx3Minor, uint32_t fpgaMajor, uint32_t fpgaMinor);
    Versions versions() const { return {mCpuVersion, mFpgaVersion}; }
    QString cpuVersion() const { return mCpuVersion; }
    QString fpgaVersion() const { return mFpgaVersion; }

    void setSerial(const QString &serial) { mSerial = serial; }
    QString serial() const { return mSerial; }

    void setModuleType(uint32_t moduleType) { mModuleType = moduleType; }
    uint32_t moduleType() const { return mModuleType; }

    void setConnected(bool connected) { mConnected = connected; }
    bool isConnected() const { return mConnected; }

private:
    // Until setVersions() runs, both versions read "255.255" instead of an empty text.
    QString mCpuVersion = QStringLiteral("255.255");
    QString mFpgaVersion = QStringLiteral("255.255");
    QString mSerial = QStringLiteral("00000000");
    bool mConnected = false;
    uint32_t mModuleType = NoModuleType;
};
