// Any bytes, split into blocks anywhere: the parser must neither crash nor
// read out of bounds, and feeding in blocks must give the same verdict as
// parsing the whole file at once.
#include "engine/dfu_parser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the block size; the rest is the file.
    std::size_t block = static_cast<std::size_t>(data[0]) + 1;
    const std::uint8_t* file = data + 1;
    std::size_t n = size - 1;

    dfu::CDfuFileInfo whole;
    bool okWhole = dfu::ParseDfuBytes(file, n, whole);

    dfu::CDfuParser parser;
    for (std::size_t off = 0; off < n; off += block)
        parser.Feed(file + off, n - off < block ? n - off : block);
    dfu::CDfuFileInfo split;
    bool okSplit = parser.GetResult(split);

    if (okWhole != okSplit) std::abort();
    if (okWhole) {
        if (whole.nVendor != split.nVendor || whole.nProduct != split.nProduct ||
            whole.nRelease != split.nRelease || whole.strDescription != split.strDescription ||
            whole.nFileSize != n)
            std::abort();
        // A valid file never fails early.
        if (parser.HasFailed()) std::abort();
    }
    return 0;
}
