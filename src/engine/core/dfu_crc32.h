// CRC-32 as DFU suffixes use it: reflected polynomial 0xEDB88320, the register
// starting at 0xFFFFFFFF and no final inversion. Plain C++ over bytes (no
// platform calls), so that it builds natively too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dfu {

constexpr std::uint32_t kCrcInitial = 0xFFFFFFFFu;

// The ways of computing the CRC, fastest first. Each gives the same register
// on the same bytes; the processor decides which of them can run.
enum class CrcPath {
    Fold512,  // VPCLMULQDQ folding in 512-bit registers (AVX-512)
    Fold256,  // VPCLMULQDQ folding in 256-bit registers (AVX2)
    Fold128,  // PCLMULQDQ folding in 128-bit registers
    Table,    // slicing-by-8 tables, any processor
};
constexpr CrcPath kCrcPaths[] = {CrcPath::Fold512, CrcPath::Fold256, CrcPath::Fold128, CrcPath::Table};

const char* CrcPathName(CrcPath path);
// Whether this processor (and the system, for the wider registers) can run the path.
bool IsCrcPathSupported(CrcPath path);
// The fastest supported path, found once.
CrcPath BestCrcPath();

// Continues a CRC register over n more bytes; start with kCrcInitial. The
// result is the register itself (no final inversion), as the suffix stores it.
using CrcFunction = std::uint32_t (*)(std::uint32_t crc, const void* data, std::size_t n);
// The path's function; null when the path is not supported here.
CrcFunction CrcFunctionFor(CrcPath path);
// The fastest path's.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t n);
// The table path alone (also the reference the others are checked against).
std::uint32_t Crc32UpdateTable(std::uint32_t crc, const void* data, std::size_t n);
// The register before n bytes, given the register after them: the update run
// backwards (each byte's step can be undone, since the table's top bytes all
// differ). Lets a reader that keeps one register say what a wrong stored CRC
// should have been.
std::uint32_t Crc32Unwind(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace dfu
