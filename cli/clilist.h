#pragma once

#include <QTextStream>

// Every attached device with our vendor id, and what identification makes of them. Exit status 0.
int listDevices(bool json, QTextStream &out);
