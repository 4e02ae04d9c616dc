#include "engine/core/dfu_crc32.h"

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

// The table index whose entry has the given top byte.
constexpr std::array<std::uint8_t, 256> MakeTopByteIndex() {
    std::array<std::uint8_t, 256> index{};
    for (std::uint32_t b = 0; b < 256; ++b) index[kTables[0][b] >> 24] = static_cast<std::uint8_t>(b);
    return index;
}
constexpr auto kTopByteIndex = MakeTopByteIndex();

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
// L by x^(D-1) mod P. The wide registers fold each of their 128-bit lanes the
// same way.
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

// The pair of multipliers that folds a 128-bit lane forward by nBits.
struct FoldBy {
    std::uint64_t nHigh, nLow;  // for the lane's first and last 8 bytes
};
constexpr FoldBy Distance(int nBits) { return {Multiplier(63 + nBits), Multiplier(nBits - 1)}; }
constexpr FoldBy k128 = Distance(128), k256 = Distance(256), k384 = Distance(384), k512 = Distance(512),
                 k1024 = Distance(1024), k2048 = Distance(2048);

#define DFU_TARGET_128 "pclmul,sse4.1"
#define DFU_TARGET_256 "avx2,vpclmulqdq,pclmul,sse4.1"
#define DFU_TARGET_512 "avx512f,vpclmulqdq,avx2,pclmul,sse4.1"

__attribute__((target(DFU_TARGET_128))) inline __m128i Constants128(FoldBy k) {
    return _mm_set_epi64x(static_cast<long long>(k.nLow), static_cast<long long>(k.nHigh));
}

__attribute__((target(DFU_TARGET_128))) inline __m128i Fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The end shared by every folding path: x stands for the bytes folded so far,
// n more bytes wait at p. Folds them in 16 at a time; the last 16-byte block,
// run from a zero register, then gives the register over everything folded,
// and the table takes the fewer than 16 bytes left.
__attribute__((target(DFU_TARGET_128))) inline std::uint32_t Finish128(__m128i x, const unsigned char* p,
                                                                         std::size_t n) {
    const __m128i k = Constants128(k128);
    for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(Fold(x, k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    unsigned char last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    return Crc32UpdateTable(Crc32UpdateTable(0, last, sizeof last), p, n);
}

__attribute__((target(DFU_TARGET_128))) inline __m128i Load128(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Four 128-bit accumulators, 64 bytes a round.
__attribute__((target(DFU_TARGET_128))) std::uint32_t CrcFold128(std::uint32_t crc, const unsigned char* p,
                                                                   std::size_t n) {
    if (n < 64) return Crc32UpdateTable(crc, p, n);
    const __m128i k4 = Constants128(k512), k1 = Constants128(k128);
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = Load128(p + 16), x2 = Load128(p + 32), x3 = Load128(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x0 = _mm_xor_si128(Fold(x0, k4), Load128(p));
        x1 = _mm_xor_si128(Fold(x1, k4), Load128(p + 16));
        x2 = _mm_xor_si128(Fold(x2, k4), Load128(p + 32));
        x3 = _mm_xor_si128(Fold(x3, k4), Load128(p + 48));
    }
    __m128i x = _mm_xor_si128(Fold(x0, k1), x1);
    x = _mm_xor_si128(Fold(x, k1), x2);
    x = _mm_xor_si128(Fold(x, k1), x3);
    return Finish128(x, p, n);
}

__attribute__((target(DFU_TARGET_256))) inline __m256i Load256(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target(DFU_TARGET_256))) inline __m256i Fold(__m256i y, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(y, k, 0x00), _mm256_clmulepi64_epi128(y, k, 0x11));
}

// Four 256-bit accumulators, 128 bytes a round.
__attribute__((target(DFU_TARGET_256))) std::uint32_t CrcFold256(std::uint32_t crc, const unsigned char* p,
                                                                   std::size_t n) {
    if (n < 128) return CrcFold128(crc, p, n);
    const __m256i k4 = _mm256_broadcastsi128_si256(Constants128(k1024));
    const __m256i k1 = _mm256_broadcastsi128_si256(Constants128(k256));
    __m256i y0 = _mm256_xor_si256(Load256(p), _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(crc)));
    __m256i y1 = Load256(p + 32), y2 = Load256(p + 64), y3 = Load256(p + 96);
    for (p += 128, n -= 128; n >= 128; p += 128, n -= 128) {
        y0 = _mm256_xor_si256(Fold(y0, k4), Load256(p));
        y1 = _mm256_xor_si256(Fold(y1, k4), Load256(p + 32));
        y2 = _mm256_xor_si256(Fold(y2, k4), Load256(p + 64));
        y3 = _mm256_xor_si256(Fold(y3, k4), Load256(p + 96));
    }
    __m256i y = _mm256_xor_si256(Fold(y0, k1), y1);
    y = _mm256_xor_si256(Fold(y, k1), y2);
    y = _mm256_xor_si256(Fold(y, k1), y3);
    for (; n >= 32; p += 32, n -= 32) y = _mm256_xor_si256(Fold(y, k1), Load256(p));
    // The first lane comes before the second: 128 bits forward onto it.
    __m128i x = _mm_xor_si128(Fold(_mm256_castsi256_si128(y), Constants128(k128)), _mm256_extracti128_si256(y, 1));
    return Finish128(x, p, n);
}

__attribute__((target(DFU_TARGET_512))) inline __m512i Load512(const unsigned char* p) {
    return _mm512_loadu_si512(p);
}

// Folds z forward and adds the next bytes, the three-way xor in one instruction.
__attribute__((target(DFU_TARGET_512))) inline __m512i FoldAdd(__m512i z, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z, k, 0x00), _mm512_clmulepi64_epi128(z, k, 0x11),
                                     next, 0x96);
}

// Four 512-bit accumulators, 256 bytes a round.
__attribute__((target(DFU_TARGET_512))) std::uint32_t CrcFold512(std::uint32_t crc, const unsigned char* p,
                                                                   std::size_t n) {
    if (n < 256) return CrcFold128(crc, p, n);
    const __m512i k4 = _mm512_broadcast_i32x4(Constants128(k2048));
    const __m512i k1 = _mm512_broadcast_i32x4(Constants128(k512));
    __m512i z0 = _mm512_xor_si512(Load512(p), _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               static_cast<int>(crc)));
    __m512i z1 = Load512(p + 64), z2 = Load512(p + 128), z3 = Load512(p + 192);
    for (p += 256, n -= 256; n >= 256; p += 256, n -= 256) {
        z0 = FoldAdd(z0, k4, Load512(p));
        z1 = FoldAdd(z1, k4, Load512(p + 64));
        z2 = FoldAdd(z2, k4, Load512(p + 128));
        z3 = FoldAdd(z3, k4, Load512(p + 192));
    }
    __m512i z = FoldAdd(z0, k1, z1);
    z = FoldAdd(z, k1, z2);
    z = FoldAdd(z, k1, z3);
    for (; n >= 64; p += 64, n -= 64) z = FoldAdd(z, k1, Load512(p));
    // Lanes in stream order: the first goes 384 bits forward, the next 256,
    // then 128. (The zero-masking extract, as GCC's plain one warns about
    // its own undefined fill.)
    __m128i x = _mm_xor_si128(Fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 0), Constants128(k384)),
                              Fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 1), Constants128(k256)));
    x = _mm_xor_si128(x, Fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 2), Constants128(k128)));
    x = _mm_xor_si128(x, _mm512_maskz_extracti32x4_epi32(0xF, z, 3));
    return Finish128(x, p, n);
}

struct CpuFeatures {
    bool bFold128 = false, bFold256 = false, bFold512 = false;
};

CpuFeatures DetectCpu() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool pclmul = (c >> 1) & 1, sse41 = (c >> 19) & 1, osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    f.bFold128 = pclmul && sse41;
    if (!f.bFold128 || !osxsave || !avx) return f;
    // The system must save the wide registers across thread switches.
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    const bool ymmState = (xcr0Low & 0x06) == 0x06;
    const bool zmmState = (xcr0Low & 0xE6) == 0xE6;  // opmask and both halves of zmm too
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    const bool avx2 = (b >> 5) & 1, avx512f = (b >> 16) & 1, vpclmul = (c >> 10) & 1;
    f.bFold256 = ymmState && avx2 && vpclmul;
    f.bFold512 = f.bFold256 && zmmState && avx512f;
    return f;
}

const CpuFeatures& Cpu() {
    static const CpuFeatures features = DetectCpu();
    return features;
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

const char* CrcPathName(CrcPath path) {
    switch (path) {
    case CrcPath::Fold512: return "512-bit folding (VPCLMULQDQ, AVX-512)";
    case CrcPath::Fold256: return "256-bit folding (VPCLMULQDQ, AVX2)";
    case CrcPath::Fold128: return "128-bit folding (PCLMULQDQ)";
    case CrcPath::Table: return "table";
    }
    return "?";
}

bool IsCrcPathSupported(CrcPath path) { return CrcFunctionFor(path) != nullptr; }

namespace {
#ifdef DFU_CRC_CLMUL
std::uint32_t Fold512Entry(std::uint32_t crc, const void* data, std::size_t n) {
    return CrcFold512(crc, static_cast<const unsigned char*>(data), n);
}
std::uint32_t Fold256Entry(std::uint32_t crc, const void* data, std::size_t n) {
    return CrcFold256(crc, static_cast<const unsigned char*>(data), n);
}
std::uint32_t Fold128Entry(std::uint32_t crc, const void* data, std::size_t n) {
    return CrcFold128(crc, static_cast<const unsigned char*>(data), n);
}
#endif
}  // namespace

CrcFunction CrcFunctionFor(CrcPath path) {
    switch (path) {
#ifdef DFU_CRC_CLMUL
    case CrcPath::Fold512: return Cpu().bFold512 ? &Fold512Entry : nullptr;
    case CrcPath::Fold256: return Cpu().bFold256 ? &Fold256Entry : nullptr;
    case CrcPath::Fold128: return Cpu().bFold128 ? &Fold128Entry : nullptr;
#else
    case CrcPath::Fold512:
    case CrcPath::Fold256:
    case CrcPath::Fold128: return nullptr;
#endif
    case CrcPath::Table: return &Crc32UpdateTable;
    }
    return nullptr;
}

CrcPath BestCrcPath() {
    static const CrcPath best = [] {
        for (CrcPath path : kCrcPaths)
            if (IsCrcPathSupported(path)) return path;
        return CrcPath::Table;
    }();
    return best;
}

std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t n) {
    static const CrcFunction best = CrcFunctionFor(BestCrcPath());
    return best(crc, data, n);
}

std::uint32_t Crc32Unwind(std::uint32_t crc, const void* data, std::size_t n) {
    // Forward: after = (before >> 8) ^ T[(before ^ b) & 0xFF]. The top byte of
    // after is that of the table entry alone, which names the index.
    const unsigned char* p = static_cast<const unsigned char*>(data) + n;
    while (n--) {
        const std::uint8_t index = kTopByteIndex[crc >> 24];
        crc = ((crc ^ kTables[0][index]) << 8) | static_cast<std::uint8_t>(index ^ *--p);
    }
    return crc;
}

}  // namespace dfu
