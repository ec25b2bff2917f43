#include "crc32.h"

#include <array>

namespace {

constexpr uint32_t ReflectedPolynomial = 0xEDB88320u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table k gives the CRC of a byte followed by k zero bytes, so eight bytes take eight lookups and no
// dependency from one byte to the next: every page's data and every image pass through here.
Tables makeTables()
{
    Tables tables {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ ReflectedPolynomial : c >> 1;
        tables[0][i] = c;
    }
    for (size_t k = 1; k < tables.size(); ++k) {
        for (uint32_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFFu];
    }
    return tables;
}

uint32_t littleEndian32(const unsigned char *bytes)
{
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16)
        | (uint32_t(bytes[3]) << 24);
}

} // namespace

uint32_t crc32Update(uint32_t previous, const void *data, size_t count)
{
    // Built once, thread-safely, on first use.
    static const Tables t = makeTables();
    const auto *bytes = static_cast<const unsigned char *>(data);
    uint32_t r = ~previous;
    for (; count >= 8; count -= 8, bytes += 8) {
        const uint32_t low = littleEndian32(bytes) ^ r;
        const uint32_t high = littleEndian32(bytes + 4);
        r = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24]
            ^ t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^ t[1][(high >> 16) & 0xFFu] ^ t[0][high >> 24];
    }
    for (; count > 0; --count, ++bytes)
        r = (r >> 8) ^ t[0][(r ^ *bytes) & 0xFFu];
    return ~r;
}
