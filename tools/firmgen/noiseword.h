#pragma once

#include <QtGlobal>

#include <random>

// Bit 31 puts a byte above 0x7F into every word, in either byte order, so no four printable bytes line up:
// tools that pick text out of binaries (strings, lintian's spelling check) find no words in the noise.
inline quint32 noiseWord(std::mt19937 &random)
{
    return static_cast<quint32>(random()) | 0x80000000u;
}
