// Writes a two-target DfuSe file with the tests' DFU builder, for the
// end-to-end runs: quenwick_make_dfuse OUT
//   target 0 (alternate 0): 20000 bytes at 0x08000000 (two 16 KiB pages) and
//                           100 bytes at 0x08010000 (the 64 KiB page)
//   target 1 (alternate 1): 3000 bytes at 0x08100000 (two 2 KiB pages)
#include "common/dfu_builder.h"
#include "common/files.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    dfutest::DfuSe d;
    d.targets.push_back({1, "Application", {{0x08000000, dfutest::Pattern(20000, 11)}, {0x08010000, dfutest::Pattern(100, 12)}}, 0});
    d.targets.push_back({1, "Settings", {{0x08100000, dfutest::Pattern(3000, 13)}}, 1});
    dfutest::Suffix suffix = dfutest::DfuSeSuffix();
    suffix.vendor = 0x1209;
    suffix.product = 0x2001;
    return WriteFileBytes(argv[1], dfutest::WithSuffix(dfutest::BuildDfuSe(d), suffix)) ? 0 : 1;
}
