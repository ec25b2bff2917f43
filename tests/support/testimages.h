#pragma once

#include <QByteArray>

#include <cstdint>

namespace TestImages {

// A valid CPU boot image carrying `words` 32-bit words of program data.
QByteArray bootImage(int words);

// Binary bytes shaped like no text and no boot image, from a seed: a stand-in FPGA bitstream.
QByteArray bitstream(int size, uint32_t seed = 1);

} // namespace TestImages
