#include "engine/dfu_crc32.h"

#include <array>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define DFU_CRC_CLMUL 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace dfu {
namespace {

constexpr std::uint32_t kPolyReflected = 0xEDB88320u;

// Slicing-by-8: table[k][b] is the register after byte b followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeTables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPolyReflected : c >> 1;
        t[0][b] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}
constexpr auto kTables = MakeTables();

inline std::uint32_t Load32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

#ifdef DFU_CRC_CLMUL
// Folding with carry-less multiplication. A 128-bit block loaded little-endian
// holds, bit i, the coefficient of x^(127-i); a 64-bit multiplier holds, bit i,
// that of x^(63-i). The 128-bit product of two such halves then stands for
// x * A * B, hence the exponents one lower than the fold distance below.
// Folding block X (halves H = first 8 bytes, L = last 8) forward by D bits:
// X * x^D = H * x^(64+D) + L * x^D, so H is multiplied by x^(63+D) mod P and
// L by x^(D-1) mod P.
constexpr std::uint64_t kPolyNormal = 0x104C11DB7ull;

constexpr std::uint64_t XPowModP(int k) {
    std::uint64_t r = 1;
    for (int i = 0; i < k; ++i) {
        r <<= 1;
        if (r >> 32) r ^= kPolyNormal;
    }
    return r;
}
// Coefficient d of a polynomial of degree < 32 goes to bit 63 - d.
constexpr std::uint64_t Multiplier(int k) {
    std::uint64_t v = 0, m = XPowModP(k);
    for (int d = 0; d < 32; ++d)
        if ((m >> d) & 1) v |= std::uint64_t(1) << (63 - d);
    return v;
}
constexpr std::uint64_t kFold512Hi = Multiplier(63 + 512), kFold512Lo = Multiplier(512 - 1);
constexpr std::uint64_t kFold128Hi = Multiplier(63 + 128), kFold128Lo = Multiplier(128 - 1);

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// n >= 64. Folds the data down to one 16-byte block, whose CRC from a zero
// register equals that of the whole data once the register was xored into the
// first four bytes.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t CrcClmul(std::uint32_t crc, const unsigned char* p,
                                                                 std::size_t n) {
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Lo), static_cast<long long>(kFold512Hi));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Lo), static_cast<long long>(kFold128Hi));
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128(q), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = _mm_loadu_si128(q + 1), x2 = _mm_loadu_si128(q + 2), x3 = _mm_loadu_si128(q + 3);
    q += 4;
    n -= 64;
    while (n >= 64) {
        x0 = _mm_xor_si128(Fold(x0, k512), _mm_loadu_si128(q));
        x1 = _mm_xor_si128(Fold(x1, k512), _mm_loadu_si128(q + 1));
        x2 = _mm_xor_si128(Fold(x2, k512), _mm_loadu_si128(q + 2));
        x3 = _mm_xor_si128(Fold(x3, k512), _mm_loadu_si128(q + 3));
        q += 4;
        n -= 64;
    }
    __m128i x = _mm_xor_si128(Fold(x0, k128), x1);
    x = _mm_xor_si128(Fold(x, k128), x2);
    x = _mm_xor_si128(Fold(x, k128), x3);
    while (n >= 16) {
        x = _mm_xor_si128(Fold(x, k128), _mm_loadu_si128(q));
        ++q;
        n -= 16;
    }
    unsigned char last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    std::uint32_t r = Crc32UpdateTable(0, last, sizeof last);
    return Crc32UpdateTable(r, q, n);
}

bool HasClmul() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_PCLMUL) && (c & bit_SSE4_1);
}
#endif

}  // namespace

std::uint32_t Crc32UpdateTable(std::uint32_t crc, const void* data, std::size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (n >= 8) {
        std::uint32_t a = Load32(p) ^ crc, b = Load32(p + 4);
        crc = kTables[7][a & 0xFF] ^ kTables[6][(a >> 8) & 0xFF] ^ kTables[5][(a >> 16) & 0xFF] ^
              kTables[4][a >> 24] ^ kTables[3][b & 0xFF] ^ kTables[2][(b >> 8) & 0xFF] ^
              kTables[1][(b >> 16) & 0xFF] ^ kTables[0][b >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

namespace {
// Product of two polynomials of degree < 32 modulo the polynomial, both in the
// register's reflected form (bit 31 is x^0).
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r = 0;
    for (std::uint32_t m = 0x80000000u; m; m >>= 1) {
        if (a & m) r ^= b;
        b = (b & 1) ? (b >> 1) ^ kPolyReflected : b >> 1;  // b * x
    }
    return r;
}
}  // namespace

std::uint32_t Crc32ShiftFactor(std::uint64_t nZeroBytes) {
    std::uint32_t power = 0x80000000u;  // x^0
    std::uint32_t square = 0x00800000u;  // x^8: one zero byte
    for (std::uint64_t e = nZeroBytes; e; e >>= 1) {
        if (e & 1) power = MultiplyModP(power, square);
        square = MultiplyModP(square, square);
    }
    return power;
}

std::uint32_t Crc32ShiftBy(std::uint32_t crc, std::uint32_t nFactor) { return MultiplyModP(crc, nFactor); }

std::uint32_t Crc32Shift(std::uint32_t crc, std::uint64_t nZeroBytes) {
    return MultiplyModP(crc, Crc32ShiftFactor(nZeroBytes));
}

std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t n) {
#ifdef DFU_CRC_CLMUL
    static const bool clmul = HasClmul();
    if (clmul && n >= 64) return CrcClmul(crc, static_cast<const unsigned char*>(data), n);
#endif
    return Crc32UpdateTable(crc, data, n);
}

}  // namespace dfu
