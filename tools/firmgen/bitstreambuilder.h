#pragma once

#include <QByteArray>

#include <cstdint>

// A configuration-bitstream look-alike: pad words, bus-width pattern, sync word, seeded payload.
QByteArray buildBitstream(qsizetype size, std::uint32_t seed);
