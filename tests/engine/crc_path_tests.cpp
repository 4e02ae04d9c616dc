// Every CRC path this processor can run gives the table's register, whatever
// the length and the alignment of the bytes; the ones it cannot run are
// reported as skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/dfu_builder.h"
#include "engine/core/dfu_crc32.h"
#include "engine/core/dfu_parser.h"

namespace {

using dfutest::Bytes;
using dfutest::Pattern;

class CrcPaths : public ::testing::TestWithParam<dfu::CrcPath> {
protected:
    void SetUp() override {
        m_pfnCrc = dfu::CrcFunctionFor(GetParam());
        if (!m_pfnCrc) GTEST_SKIP() << dfu::CrcPathName(GetParam()) << ": not supported by this processor";
    }
    dfu::CrcFunction m_pfnCrc = nullptr;
};

// Lengths up to 1024 cover the start, the main loop and every way out of it of
// each path (the widest takes 256 bytes a round); each start offset within a
// cache line, with a register that differs from call to call.
TEST_P(CrcPaths, SameRegisterAsTheTableForEveryLengthAndAlignment) {
    const Bytes data = Pattern(1024 + 64, 1);
    for (std::size_t offset = 0; offset < 64; ++offset)
        for (std::size_t n = 0; n <= 1024; ++n) {
            const std::uint32_t start = 0x9E3779B9u * static_cast<std::uint32_t>(n * 64 + offset + 1);
            ASSERT_EQ(m_pfnCrc(start, data.data() + offset, n), dfu::Crc32UpdateTable(start, data.data() + offset, n))
                << "offset " << offset << ", length " << n;
        }
}

TEST_P(CrcPaths, SameRegisterAsTheTableOnLargeInputs) {
    const Bytes data = Pattern((3u << 20) + 64, 2);
    for (std::size_t n : {std::size_t(4096), std::size_t(65535), std::size_t(65536), std::size_t(65537),
                          std::size_t((1u << 20) + 13), std::size_t(3u << 20)})
        for (std::size_t offset : {0, 1, 15, 32, 63})
            EXPECT_EQ(m_pfnCrc(dfu::kCrcInitial, data.data() + offset, n),
                      dfu::Crc32UpdateTable(dfu::kCrcInitial, data.data() + offset, n))
                << "offset " << offset << ", length " << n;
    // The register carries from call to call, as when a file is read in blocks.
    std::uint32_t chained = dfu::kCrcInitial;
    for (std::size_t at = 0, len = 1; at < data.size(); at += len, len = len * 5 + 3) {
        len = std::min(len, data.size() - at);
        chained = m_pfnCrc(chained, data.data() + at, len);
    }
    EXPECT_EQ(chained, dfu::Crc32UpdateTable(dfu::kCrcInitial, data.data(), data.size()));
}

// A plain file with a suffix, its CRC from the builder's own bitwise code.
Bytes PlainFile(std::size_t nFirmware) { return dfutest::WithSuffix(Pattern(nFirmware, 3)); }

// The parser takes the path it is given: the same verdicts on every one.
TEST_P(CrcPaths, ParserGivesTheSameVerdicts) {
    auto valid = [&](const Bytes& bytes) {
        dfu::CDfuParser parser(GetParam());
        for (std::size_t at = 0; at < bytes.size(); at += 65536)
            parser.Feed(bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at));
        dfu::CDfuFileInfo info;
        return parser.GetResult(info);
    };
    for (std::size_t nFirmware : {std::size_t(0), std::size_t(300), std::size_t(100000)}) {
        const Bytes good = PlainFile(nFirmware);
        EXPECT_TRUE(valid(good)) << nFirmware << " bytes of firmware";
        for (std::size_t flip : {std::size_t(0), good.size() / 3, good.size() / 2 + 1, good.size() - 5, good.size() - 1}) {
            Bytes bad = good;
            bad[flip] ^= 0x10;
            EXPECT_FALSE(valid(bad)) << nFirmware << " bytes of firmware, byte " << flip << " changed";
        }
    }
}

std::string PathName(const ::testing::TestParamInfo<dfu::CrcPath>& i) {
    switch (i.param) {
    case dfu::CrcPath::Fold512: return "Fold512";
    case dfu::CrcPath::Fold256: return "Fold256";
    case dfu::CrcPath::Fold128: return "Fold128";
    case dfu::CrcPath::Table: return "Table";
    }
    return "Unknown";
}
INSTANTIATE_TEST_SUITE_P(Each, CrcPaths, ::testing::ValuesIn(dfu::kCrcPaths), PathName);

// The engine takes the first path, in order of speed, that this processor runs.
TEST(CrcPath, BestIsTheFastestSupported) {
    const dfu::CrcPath* first =
        std::find_if(std::begin(dfu::kCrcPaths), std::end(dfu::kCrcPaths), dfu::IsCrcPathSupported);
    ASSERT_NE(first, std::end(dfu::kCrcPaths)) << "the table is always supported";
    EXPECT_EQ(dfu::BestCrcPath(), *first);
    EXPECT_TRUE(dfu::IsCrcPathSupported(dfu::CrcPath::Table));
    ::testing::Test::RecordProperty("crc_path", dfu::CrcPathName(dfu::BestCrcPath()));
    const Bytes data = Pattern(5000, 4);
    EXPECT_EQ(dfu::Crc32Update(1, data.data(), data.size()), dfu::Crc32UpdateTable(1, data.data(), data.size()));
}

}  // namespace
