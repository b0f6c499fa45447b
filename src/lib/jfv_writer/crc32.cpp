/*
 * Advances a ZIP CRC-32 register over a byte range by one of three interchangeable methods: a
 * byte-at-a-time table, slicing-by-8 over eight tables built at compile time, and, on x86-64 with
 * GCC or Clang, carry-less-multiply folding chosen at run time. crc32_update and
 * crc32_update_clmul both go through clmul_or_slicing. It folds the largest multiple-of-16 prefix
 * when at least 64 bytes remain and the CPU qualifies, then hands the rest to slicing-by-8, which
 * finishes with the bytewise loop. Presetting and inverting the register are left to the caller.
 */
#include "crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define JFV_CRC32_CLMUL 1
#include <emmintrin.h>
#include <wmmintrin.h>
#endif

namespace jorvel::jfv {
namespace {

constexpr std::uint32_t k_crc32_polynomial = 0xEDB88320u;

using Crc32Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// Table 0 is the classic byte-at-a-time table; table k advances a byte that
// still has k more bytes behind it, so eight bytes cost eight lookups and no
// serial dependency between them.
constexpr Crc32Tables make_crc32_tables() {
    Crc32Tables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1u) ? (value >> 1) ^ k_crc32_polynomial : value >> 1;
        }
        tables[0][i] = value;
    }
    // Entry i of table k is entry i of table k-1 pushed through one more zero byte: shift out its
    // low byte and fold that byte back in through table 0.
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint32_t previous = tables[k - 1][i];
            tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFFu];
        }
    }
    return tables;
}

constexpr Crc32Tables k_crc32_tables = make_crc32_tables();
// These compile-time checks pin table 0 to known entries of the standard reflected table, so a
// wrong polynomial or bit loop fails the build.
static_assert(k_crc32_tables[0][1] == 0x77073096u);
static_assert(k_crc32_tables[0][255] == 0x2D02EF8Du);

// Assembles the value from single bytes, so the result is little-endian on any host and needs no
// alignment.
inline std::uint32_t load_u32_le(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint32_t bytewise(std::uint32_t crc, const unsigned char* p, std::size_t size) noexcept {
    const auto& table = k_crc32_tables[0];
    while (size-- != 0) {
        // The reflected register consumes each byte at its low end: the low byte XOR the input
        // byte selects the entry, and the register shifts right by eight.
        crc = (crc >> 8) ^ table[(crc ^ *p++) & 0xFFu];
    }
    return crc;
}

inline std::uint32_t slicing_by_8(std::uint32_t crc, const unsigned char* p, std::size_t size) noexcept {
    const auto& t = k_crc32_tables;
    while (size >= 8) {
        // The register lines up with the first four bytes because the reflected register's low
        // byte pairs with the earliest input byte.
        const std::uint32_t one = load_u32_le(p) ^ crc;
        const std::uint32_t two = load_u32_le(p + 4);
        // The earliest byte still has seven bytes behind it, so it goes through table 7. The last
        // byte has none and goes through table 0.
        crc = t[7][one & 0xFFu] ^ t[6][(one >> 8) & 0xFFu] ^ t[5][(one >> 16) & 0xFFu] ^ t[4][one >> 24] ^
              t[3][two & 0xFFu] ^ t[2][(two >> 8) & 0xFFu] ^ t[1][(two >> 16) & 0xFFu] ^ t[0][two >> 24];
        p += 8;
        size -= 8;
    }
    // Whatever is left below eight bytes goes bytewise: 13 bytes make one 8-byte step and then 5
    // single-byte steps.
    return bytewise(crc, p, size);
}

#if JFV_CRC32_CLMUL

// Folding with carry-less multiplication: four 128-bit lanes are folded 64
// bytes at a time, then into one lane, then reduced to 32 bits by Barrett
// reduction. The constants are powers of x modulo the bit-reflected
// polynomial (x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32), x^64) and
// the Barrett pair (the polynomial and floor(x^64 / polynomial)).
inline __m128i load(const unsigned char* at) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// One lane times x^k (the two halves of `k`), added to the next 128 bits.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i lane, __m128i k, __m128i next) noexcept {
    // Selector 0x00 multiplies the low 64-bit halves and 0x11 the high halves. Their XOR is the
    // lane moved forward by the folding distance.
    const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// Requires size >= 64 and a multiple of 16.
__attribute__((target("pclmul"))) std::uint32_t fold_clmul(std::uint32_t crc, const unsigned char* p,
                                                           std::size_t size) noexcept {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    // The incoming register is XORed into the low 32 bits of the first block, just as slicing-by-8
    // merges it into the first four bytes.
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    size -= 64;

    // The four lanes have no dependency on each other, so their multiplies can overlap. Each round
    // moves every lane 64 bytes forward.
    while (size >= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
        p += 64;
        size -= 64;
    }

    // The lanes collapse into x1 in order, each fold shifting x1 by one 128-bit block before
    // adding the next lane.
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    // This loop runs at most three times, because the 64-byte loop left fewer than 64 bytes and
    // the size is a multiple of 16.
    while (size >= 16) {
        x1 = fold(x1, k3k4, load(p));
        p += 16;
        size -= 16;
    }

    // 128 bits to 64.
    __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
    x2r = _mm_srli_si128(x1, 4);
    // low32 keeps the low 32 bits of each 64-bit half.
    x1 = _mm_and_si128(x1, low32);
    x1 = _mm_clmulepi64_si128(x1, k5k0, 0x00);
    x1 = _mm_xor_si128(x1, x2r);

    // Barrett reduction to 32 bits.
    x2r = _mm_and_si128(x1, low32);
    x2r = _mm_clmulepi64_si128(x2r, poly, 0x10);
    x2r = _mm_and_si128(x2r, low32);
    x2r = _mm_clmulepi64_si128(x2r, poly, 0x00);
    x1 = _mm_xor_si128(x1, x2r);
    // The reduced register sits in bits 32 to 63, hence the 4-byte shift before extracting it.
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

bool cpu_has_clmul() noexcept {
    // A function-local static is initialised only once, so the CPU query runs on the first call
    // only.
    static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return available;
}

#endif

inline std::uint32_t clmul_or_slicing(std::uint32_t crc, const unsigned char* p, std::size_t size) noexcept {
#if JFV_CRC32_CLMUL
    if (size >= 64 && cpu_has_clmul()) {
        // Rounding down to a multiple of 16 keeps fold_clmul's precondition, and since size is at
        // least 64 the result is too. For 100 bytes, 96 are folded (64 in the setup, 32 in the
        // 16-byte loop) and 4 go to slicing-by-8.
        const std::size_t folded = size & ~static_cast<std::size_t>(15);
        crc = fold_clmul(crc, p, folded);
        p += folded;
        size -= folded;
    }
#endif
    return slicing_by_8(crc, p, size);
}

} // namespace

std::uint32_t crc32_update(std::uint32_t crc_register, const void* data, std::size_t size) noexcept {
    return clmul_or_slicing(crc_register, static_cast<const unsigned char*>(data), size);
}

std::uint32_t crc32_update_bytewise(std::uint32_t crc_register, const void* data, std::size_t size) noexcept {
    return bytewise(crc_register, static_cast<const unsigned char*>(data), size);
}

std::uint32_t crc32_update_slicing_by_8(std::uint32_t crc_register, const void* data, std::size_t size) noexcept {
    return slicing_by_8(crc_register, static_cast<const unsigned char*>(data), size);
}

bool crc32_clmul_available() noexcept {
#if JFV_CRC32_CLMUL
    return cpu_has_clmul();
#else
    return false;
#endif
}

std::uint32_t crc32_update_clmul(std::uint32_t crc_register, const void* data, std::size_t size) noexcept {
    return clmul_or_slicing(crc_register, static_cast<const unsigned char*>(data), size);
}

} // namespace jorvel::jfv
