// What the wizard downloads, from the engine's report of a file: a plain DFU
// file's bytes without the suffix; a DfuSe image's elements at their
// addresses, target by target; a refused file's reason in words.
#include <gtest/gtest.h>

#include <string>

#include "common/dfu_builder.h"
#include "common/files.h"
#include "common/scratch.h"
#include "wizard/firmware_file.h"

namespace {

using namespace quenwick;

std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

TEST(QuenwickFirmware, APlainFileIsItsBytesWithoutTheSuffix) {
    ScratchFolder dir(L"quenwick-fw");
    dfutest::Suffix suffix;
    suffix.vendor = 0x1209;
    suffix.product = 0x2001;
    const dfutest::Bytes firmware = dfutest::Pattern(3000, 7);
    ASSERT_TRUE(WriteFileBytes(dir.Path(L"plain.dfu"), dfutest::WithSuffix(firmware, suffix)));
    FirmwareImage image;
    std::wstring error;
    ASSERT_EQ(LoadFirmware(dir.Path(L"plain.dfu"), image, error), Outcome::Done) << Narrow(error);
    EXPECT_FALSE(image.bDfuSe);
    EXPECT_EQ(image.plain, firmware);
    EXPECT_EQ(image.nVendor, 0x1209);
    EXPECT_EQ(image.nProduct, 0x2001);
    EXPECT_TRUE(image.targets.empty());
}

TEST(QuenwickFirmware, ADfuSeImageIsItsElementsByTarget) {
    ScratchFolder dir(L"quenwick-fw");
    dfutest::DfuSe d;
    d.targets.push_back({1, "Application", {{0x08000000, dfutest::Pattern(1024, 1)}, {0x08004000, dfutest::Pattern(10, 2)}}, 0});
    d.targets.push_back({0, "", {{0x1FFF7800, dfutest::Pattern(16, 3)}}, 1});
    ASSERT_TRUE(WriteFileBytes(dir.Path(L"dfuse.dfu"), dfutest::WithSuffix(dfutest::BuildDfuSe(d), dfutest::DfuSeSuffix())));
    FirmwareImage image;
    std::wstring error;
    ASSERT_EQ(LoadFirmware(dir.Path(L"dfuse.dfu"), image, error), Outcome::Done) << Narrow(error);
    EXPECT_TRUE(image.bDfuSe);
    EXPECT_EQ(image.nVendor, dfutest::DfuSeSuffix().vendor);
    ASSERT_EQ(image.targets.size(), 2u);
    EXPECT_EQ(image.targets[0].nAlternate, 0);
    EXPECT_EQ(image.targets[0].strName, "Application");
    ASSERT_EQ(image.targets[0].elements.size(), 2u);
    EXPECT_EQ(image.targets[0].elements[0].nAddress, 0x08000000u);
    EXPECT_EQ(image.targets[0].elements[0].data, dfutest::Pattern(1024, 1));
    EXPECT_EQ(image.targets[0].elements[1].nAddress, 0x08004000u);
    EXPECT_EQ(image.targets[0].elements[1].data, dfutest::Pattern(10, 2));
    EXPECT_EQ(image.targets[1].nAlternate, 1);
    ASSERT_EQ(image.targets[1].elements.size(), 1u);
    EXPECT_EQ(image.targets[1].elements[0].nAddress, 0x1FFF7800u);
    EXPECT_EQ(image.targets[1].elements[0].data, dfutest::Pattern(16, 3));
    EXPECT_TRUE(image.plain.empty());
}

TEST(QuenwickFirmware, ARefusedFileGivesTheEnginesReasonInWords) {
    ScratchFolder dir(L"quenwick-fw");
    dfutest::Bytes damaged = dfutest::WithSuffix(dfutest::Pattern(100));
    damaged[3] ^= 1;
    dfutest::DfuSe overrun;
    overrun.targets.push_back({0, "", {{0x08000000, dfutest::Pattern(64), 500}}, 0});
    struct Case {
        const wchar_t* name;
        dfutest::Bytes bytes;  // none: the file is not made
        bool make;
        const wchar_t* words;
    } cases[] = {
        {L"missing.dfu", {}, false, L"cannot be opened"},
        {L"short.dfu", {1, 2, 3}, true, L"too short for a DFU file"},
        {L"nosuffix.dfu", dfutest::Pattern(64), true, L"does not end in a DFU suffix"},
        {L"damaged.dfu", damaged, true, L"does not match its contents"},
        {L"overrun.dfu", dfutest::WithSuffix(dfutest::BuildDfuSe(overrun), dfutest::DfuSeSuffix()), true,
         L"the element at byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        if (c.make) ASSERT_TRUE(WriteFileBytes(dir.Path(c.name), c.bytes));
        FirmwareImage image;
        std::wstring error;
        EXPECT_EQ(LoadFirmware(dir.Path(c.name), image, error), Outcome::Refused);
        EXPECT_NE(error.find(c.words), std::wstring::npos) << Narrow(error);
        EXPECT_EQ(error.back(), L'.');
        EXPECT_TRUE(image.plain.empty() && image.targets.empty());
    }
}

}  // namespace
