// Any bytes, split into blocks anywhere, on every CRC path the processor runs:
// the parser must neither crash nor read out of bounds, and every path and
// every split must give the same verdict as parsing the whole file at once.
#include "engine/dfu_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool SameInfo(const dfu::CDfuFileInfo& a, const dfu::CDfuFileInfo& b) {
    return a.nVendor == b.nVendor && a.nProduct == b.nProduct && a.nRelease == b.nRelease &&
           a.nCrc == b.nCrc && a.nFileSize == b.nFileSize && a.bDfuSe == b.bDfuSe &&
           a.strDescription == b.strDescription;
}

}  // namespace

// Says once which paths this run covers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::fprintf(stderr, "CRC paths run:");
    for (dfu::CrcPath path : dfu::kCrcPaths)
        if (dfu::IsCrcPathSupported(path)) std::fprintf(stderr, " [%s]", dfu::CrcPathName(path));
    std::fprintf(stderr, "\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the block size; the rest is the file.
    std::size_t block = static_cast<std::size_t>(data[0]) + 1;
    const std::uint8_t* file = data + 1;
    std::size_t n = size - 1;

    dfu::CDfuFileInfo whole;
    const bool okWhole = dfu::ParseDfuBytes(file, n, whole);
    if (okWhole && whole.nFileSize != n) std::abort();

    for (dfu::CrcPath path : dfu::kCrcPaths) {
        if (!dfu::IsCrcPathSupported(path)) continue;
        for (std::size_t step : {n, block}) {
            dfu::CDfuParser parser(path);
            for (std::size_t off = 0; off < n; off += step) parser.Feed(file + off, n - off < step ? n - off : step);
            dfu::CDfuFileInfo split;
            const bool okSplit = parser.GetResult(split);
            if (okWhole != okSplit) std::abort();
            if (okWhole && !SameInfo(whole, split)) std::abort();
            // A valid file never fails early.
            if (okWhole && parser.HasFailed()) std::abort();
        }
    }
    return 0;
}
