#include "crc32.h"

#include <array>

namespace {

constexpr uint32_t ReflectedPolynomial = 0xEDB88320u;

std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> table {};
    for (uint32_t i = 0; i < table.size(); ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (c >> 1) ^ ReflectedPolynomial : c >> 1;
        table[i] = c;
    }
    return table;
}

} // namespace

uint32_t crc32Update(uint32_t previous, const void *data, size_t count)
{
    // Built once, thread-safely, on first use.
    static const std::array<uint32_t, 256> table = makeTable();
    const auto *bytes = static_cast<const unsigned char *>(data);
    uint32_t r = ~previous;
    for (size_t i = 0; i < count; ++i)
        r = (r >> 8) ^ table[(r ^ bytes[i]) & 0xFFu];
    return ~r;
}
