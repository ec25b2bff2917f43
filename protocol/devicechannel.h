#pragma once

class WinHID;
struct CurrentReport;

// The device an exchange talks to and the buffer its answers land in. Every engine works on the channel it
// is given, so several units can be updated at once, each on its own handle; the window and the scan use
// the process's own channel.
struct DeviceChannel
{
    WinHID *device = nullptr;
    CurrentReport *report = nullptr;
};

// hidDevice and currentReport.
DeviceChannel processChannel();
