#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <functional>

constexpr uint32_t ModuleTypeHdmi = 0x15AD;
constexpr uint32_t ModuleTypeSdi = 0x15AE;

enum IdentifyCode : qint32 {
    IdentifyNoDevice = 0,
    IdentifyPidUndetermined = 1,
    IdentifyTooMany = 2,
    IdentifyPidUnrecognized = 3,
};

struct DeviceIdentity
{
    bool found = false;
    qint32 value = IdentifyNoDevice;
};

enum class IdentifyVariant {
    Discovery, // reports the found module type through the callback; all traces to the debug category
    Monitor, // no callback; codes 1 and 2 traced
};

// "HDMI", "SDI" or "unknown": the model's name for people and records.
QString modelName(uint32_t moduleType);

// One fresh enumeration through hidDevice, judged as exactly one known Q-PIX or a failure code.
DeviceIdentity identifyDevice(
    IdentifyVariant variant, const std::function<void(uint32_t moduleType)> &onFound = nullptr);
