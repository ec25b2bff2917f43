#pragma once

#include "devicechannel.h"

#include <QByteArray>
#include <QString>

// How one serial number exchange ended; the window tells the operator the cause.
enum class SerialNumberResult {
    Stored,
    TooLong, // refused before anything was sent
    NoDevice,
    NotSent, // the write did not report a complete report
    NoAnswer,
    Refused, // the status report carried the serial-rejected bit
};

constexpr int MaxSerialNumberLength = 10;

// What an operator types: an upper-case K and seven digits.
bool serialNumberEntryAccepted(const QString &entry);
// Whether a unit's serial number field (all ten bytes) holds a number as the dialog gives one: "00", K and
// seven digits. Blank bytes or any other text are no serial number.
bool serialNumberValid(const QString &field);
// What the device stores for an accepted entry: the entry behind a "00" prefix.
QByteArray serialNumberToStore(const QString &entry);

// The whole setSerialNumber exchange on the caller's thread, holding the device for its length.
SerialNumberResult writeSerialNumber(const QByteArray &serial, DeviceChannel channel = processChannel());
