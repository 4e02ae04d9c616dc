// CRC-32 as DFU suffixes use it: reflected polynomial 0xEDB88320, the register
// starting at 0xFFFFFFFF and no final inversion. Plain C++ over bytes (no
// platform calls), so that it builds natively too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dfu {

constexpr std::uint32_t kCrcInitial = 0xFFFFFFFFu;

// Continues a CRC register over n more bytes; start with kCrcInitial. The
// result is the register itself (no final inversion), as the suffix stores it.
// Uses carry-less multiplication where the processor has it, else slicing-by-8.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t n);

// The register after n zero bytes: crc * x^(8n) modulo the polynomial. With
// it, CRCs of blocks computed apart (each from a zero register) join in order:
// Crc32Update(c, block) == Crc32Shift(c, size) ^ Crc32Update(0, block).
std::uint32_t Crc32Shift(std::uint32_t crc, std::uint64_t nZeroBytes);
// The same in two steps, for many shifts by one length: the factor x^(8n)
// modulo the polynomial, then the register times that factor.
std::uint32_t Crc32ShiftFactor(std::uint64_t nZeroBytes);
std::uint32_t Crc32ShiftBy(std::uint32_t crc, std::uint32_t nFactor);

// The portable table-driven path alone (also the reference the fast path is
// checked against).
std::uint32_t Crc32UpdateTable(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace dfu
