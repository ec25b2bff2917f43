#include "crc32.h"

#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && defined(__GNUC__)
#define QPIX_CRC32_CARRYLESS 1

// Below this, folding costs more than it saves.
constexpr size_t FoldMinimum = 64;

// Folds 16 bytes at a time with carry-less multiplication, then reduces to the 32-bit CRC (the constants are
// powers of x modulo the reflected polynomial, and its Barrett constant). Takes and returns the CRC as the
// table loop keeps it, inverted; leaves count % 16 bytes for the tables.
__attribute__((target("pclmul,sse2"))) uint32_t foldCarryless(
    uint32_t r, const unsigned char *&bytes, size_t &count)
{
    const __m128i fold16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i fold64 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x
        = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes)), _mm_cvtsi32_si128(int(r)));
    bytes += 16;
    count -= 16;
    for (; count >= 16; count -= 16, bytes += 16) {
        const __m128i high = _mm_clmulepi64_si128(x, fold16, 0x11);
        x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, fold16, 0x00), high),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes)));
    }
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, fold16, 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), fold64, 0x00), _mm_srli_si128(x, 4));
    const __m128i quotient
        = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10), low32);
    x = _mm_xor_si128(_mm_clmulepi64_si128(quotient, barrett, 0x00), x);
    return uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(x, 4)));
}

bool haveCarryless()
{
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return have;
}
#endif

} // namespace

uint32_t crc32Update(uint32_t previous, const void *data, size_t count)
{
    // Built once, thread-safely, on first use.
    static const Tables t = makeTables();
    const auto *bytes = static_cast<const unsigned char *>(data);
    uint32_t r = ~previous;
#ifdef QPIX_CRC32_CARRYLESS
    // Every image is folded whole once, when it is staged.
    if (count >= FoldMinimum && haveCarryless())
        r = foldCarryless(r, bytes, count);
#endif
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
