// Any bytes, split into blocks anywhere, on every CRC path the processor runs:
// the parser must neither crash nor read out of bounds, and every path and
// every split must give the same verdict and reason as parsing the whole file
// at once. A valid file's layout lies inside the bytes before its suffix, its
// targets one after the other, their elements filling them; a file valid by
// its CRC after a boot prefix has that CRC right there and wrong over the
// whole file.
#include "engine/core/dfu_parser.h"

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

bool SameReason(const dfu::CDfuReport& a, const dfu::CDfuReport& b) {
    return a.eReason == b.eReason && a.nOffset == b.nOffset && a.nEnd == b.nEnd && a.nLimit == b.nLimit &&
           a.nCrcStored == b.nCrcStored && a.nCrcComputed == b.nCrcComputed && a.bHasSuffix == b.bHasSuffix &&
           a.nCrcStart == b.nCrcStart;
}

// A file valid by its CRC after a boot prefix: a plain file whose suffix's CRC
// holds over the bytes after the prefix's 16 and not over the whole file.
void CheckCrcStart(const dfu::CDfuReport& r, const std::uint8_t* file, std::size_t n) {
    if (r.nCrcStart == 0) return;
    if (!r.IsValid() || r.nCrcStart != 16 || r.info.bDfuSe || n < 16u + r.info.nSuffixLength) std::abort();
    if (dfu::Crc32UpdateTable(dfu::kCrcInitial, file + 16, n - 20) != r.info.nCrc) std::abort();
    if (dfu::Crc32UpdateTable(dfu::kCrcInitial, file, n - 4) == r.info.nCrc) std::abort();
    if (r.nCrcComputed != r.nCrcStored) std::abort();
}

void CheckLayout(const dfu::CDfuReport& r, std::size_t n) {
    if (!r.IsValid()) {
        if (!r.targets.empty() || !r.elements.empty()) std::abort();
        return;
    }
    if (!r.info.bDfuSe && (!r.targets.empty() || !r.elements.empty())) std::abort();
    const std::uint64_t end = n - r.info.nSuffixLength;
    std::uint64_t at = 11;  // after the prefix
    std::size_t next = 0;
    for (const dfu::CDfuTarget& t : r.targets) {
        if (t.nOffset != at || t.nFirstElement != next || t.strName.size() > 255) std::abort();
        std::uint64_t e = t.nOffset + 274;
        for (std::size_t i = t.nFirstElement; i < std::size_t(t.nFirstElement) + t.nElements; ++i) {
            if (i >= r.elements.size() || r.elements[i].nOffset != e + 8) std::abort();
            e = r.elements[i].nOffset + r.elements[i].nSize;
        }
        if (e != t.nOffset + 274 + t.nSize) std::abort();
        next += t.nElements;
        at = e;
    }
    if (next != r.elements.size()) std::abort();
    if (r.info.bDfuSe && at != end) std::abort();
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
    dfu::CDfuReport judged;
    dfu::JudgeDfuBytes(file, n, judged);
    if (judged.IsValid() != okWhole) std::abort();
    CheckLayout(judged, n);
    CheckCrcStart(judged, file, n);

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
            dfu::CDfuReport report;
            parser.Judge(report);
            if (!SameReason(report, judged)) std::abort();
        }
    }
    return 0;
}
