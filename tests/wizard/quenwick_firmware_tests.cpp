// What the wizard downloads, from the engine's report of a file: a plain DFU
// file's bytes without the suffix, a boot prefix included; a DfuSe image's
// elements at their addresses, target by target; a refused file's reason in
// words.
#include <gtest/gtest.h>

#include <string>

#include "common/dfu_builder.h"
#include "base/text.h"
#include "common/files.h"
#include "common/scratch.h"
#include "wizard/shared/firmware_file.h"

namespace {

using namespace quenwick;

// Narrows each character on its own, so the engine's error sentences print readably in failure
// messages only while they are ASCII.
std::string Utf8(const std::wstring& s) { return std::string(s.begin(), s.end()); }

// A plain file is the firmware followed by a suffix carrying vendor and product. Loading it gives
// back exactly the firmware bytes, the IDs from the suffix, and no DfuSe targets.
TEST(QuenwickFirmware, APlainFileIsItsBytesWithoutTheSuffix) {
    ScratchFolder dir(L"quenwick-fw");
    dfutest::Suffix suffix;
    suffix.vendor = 0x1209;
    suffix.product = 0x2001;
    const dfutest::Bytes firmware = dfutest::Pattern(3000, 7);
    ASSERT_TRUE(WriteFileBytes(dir.Path(L"plain.dfu"), dfutest::WithSuffix(firmware, suffix)));
    FirmwareImage image;
    std::wstring error;
    // The image is only examined once LoadFirmware reports Done. Otherwise the engine's sentence
    // is shown.
    ASSERT_EQ(LoadFirmware(dir.Path(L"plain.dfu"), image, error), Outcome::Done) << Utf8(error);
    EXPECT_FALSE(image.bDfuSe);
    EXPECT_EQ(image.plain, firmware);
    EXPECT_EQ(image.nVendor, 0x1209);
    EXPECT_EQ(image.nProduct, 0x2001);
    EXPECT_TRUE(image.targets.empty());
}

// A boot prefix is part of the firmware: the device is sent it with the rest,
// whether the prefix was put before the suffix (the CRC holds after it) or the
// suffix covers it.
TEST(QuenwickFirmware, ABootPrefixIsSentWithTheFirmware) {
    ScratchFolder dir(L"quenwick-fw");
    dfutest::Suffix suffix;
    suffix.vendor = 0x1FC9;
    suffix.product = 0x000C;
    const dfutest::Bytes firmware = dfutest::Pattern(3000, 8);
    // The prefix is sized from the firmware's length through BootBlocks. expected, the prefix
    // followed by the firmware, is what both files below must load as.
    const dfutest::Bytes prefix = dfutest::BootPrefix(dfutest::BootBlocks(firmware.size()), 0xDA, 0xFF);
    dfutest::Bytes expected = prefix;
    expected.insert(expected.end(), firmware.begin(), firmware.end());
    // after-suffix.dfu and covered.dfu hold the same expected bytes in the two layouts, so one set
    // of checks serves both.
    const struct {
        const wchar_t* name;
        dfutest::Bytes bytes;
    } kFiles[] = {
        {L"after-suffix.dfu", dfutest::PrefixedAfterSuffix(prefix, dfutest::WithSuffix(firmware, suffix))},
        {L"covered.dfu", dfutest::WithSuffix(expected, suffix)},
    };
    for (const auto& f : kFiles) {
        SCOPED_TRACE(Utf8(f.name));
        ASSERT_TRUE(WriteFileBytes(dir.Path(f.name), f.bytes));
        FirmwareImage image;
        std::wstring error;
        ASSERT_EQ(LoadFirmware(dir.Path(f.name), image, error), Outcome::Done) << Utf8(error);
        EXPECT_FALSE(image.bDfuSe);
        EXPECT_EQ(image.plain, expected);
        EXPECT_EQ(image.nVendor, 0x1FC9);
        EXPECT_EQ(image.nProduct, 0x000C);
    }
}

// The targets load in file order, and nAlternate follows each builder entry's last field (0, then
// 1), not its first field, which holds 1 and then 0. The unnamed second target is checked only by
// alternate and elements.
TEST(QuenwickFirmware, ADfuSeImageIsItsElementsByTarget) {
    ScratchFolder dir(L"quenwick-fw");
    dfutest::DfuSe d;
    d.targets.push_back({1, "Application", {{0x08000000, dfutest::Pattern(1024, 1)}, {0x08004000, dfutest::Pattern(10, 2)}}, 0});
    d.targets.push_back({0, "", {{0x1FFF7800, dfutest::Pattern(16, 3)}}, 1});
    // The DfuSe body is given the DfuSe suffix, whose vendor is what image.nVendor is checked
    // against.
    ASSERT_TRUE(WriteFileBytes(dir.Path(L"dfuse.dfu"), dfutest::WithSuffix(dfutest::BuildDfuSe(d), dfutest::DfuSeSuffix())));
    FirmwareImage image;
    std::wstring error;
    ASSERT_EQ(LoadFirmware(dir.Path(L"dfuse.dfu"), image, error), Outcome::Done) << Utf8(error);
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
    // Flipping the lowest bit of byte 3 changes the contents after the suffix was built, so the
    // suffix's CRC no longer matches them.
    dfutest::Bytes damaged = dfutest::WithSuffix(dfutest::Pattern(100));
    damaged[3] ^= 1;
    // A boot prefix put before the suffix, then damaged: its CRC holds neither way.
    const dfutest::Bytes firmware = dfutest::Pattern(1000, 4);
    dfutest::Bytes prefixed = dfutest::PrefixedAfterSuffix(dfutest::BootPrefix(2), dfutest::WithSuffix(firmware));
    prefixed[500] ^= 1;
    // A DfuSe image after a boot prefix is not taken: its offsets would not be the file's.
    dfutest::DfuSe app;
    app.targets.push_back({1, "Application", {{0x08000000, dfutest::Pattern(64)}}, 0});
    const dfutest::Bytes dfuse = dfutest::WithSuffix(dfutest::BuildDfuSe(app), dfutest::DfuSeSuffix());
    dfutest::DfuSe overrun;
    // The element is built with a third field of 500. The engine refuses it with a sentence naming
    // the element's byte position.
    overrun.targets.push_back({0, "", {{0x08000000, dfutest::Pattern(64), 500}}, 0});
    struct Case {
        const wchar_t* name;
        dfutest::Bytes bytes;  // none: the file is not made
        // False only for missing.dfu, so that row loads a path where no file exists.
        bool make;
        const wchar_t* words;
    } cases[] = {
        {L"missing.dfu", {}, false, L"cannot be opened"},
        {L"short.dfu", {1, 2, 3}, true, L"too short for a DFU file"},
        {L"nosuffix.dfu", dfutest::Pattern(64), true, L"does not end in a DFU suffix"},
        {L"damaged.dfu", damaged, true, L"does not match its contents"},
        {L"prefixed-damaged.dfu", prefixed, true, L"does not match its contents"},
        {L"prefixed-dfuse.dfu",
         dfutest::PrefixedAfterSuffix(dfutest::BootPrefix(dfutest::BootBlocks(dfuse.size() - 16)), dfuse), true,
         L"does not match its contents"},
        {L"overrun.dfu", dfutest::WithSuffix(dfutest::BuildDfuSe(overrun), dfutest::DfuSeSuffix()), true,
         L"the element at byte"},
    };
    // Each path, whether written or not, must be refused with a sentence holding its row's
    // fragment and ending in a full stop.
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.name));
        if (c.make) {
            ASSERT_TRUE(WriteFileBytes(dir.Path(c.name), c.bytes));
        }
        FirmwareImage image;
        std::wstring error;
        EXPECT_EQ(LoadFirmware(dir.Path(c.name), image, error), Outcome::Refused);
        EXPECT_NE(error.find(c.words), std::wstring::npos) << Utf8(error);
        EXPECT_EQ(error.back(), L'.');
        // A refused file leaves the image empty, with neither plain bytes nor targets, so nothing
        // from it can be sent to a device.
        EXPECT_TRUE(image.plain.empty() && image.targets.empty());
    }
}

}  // namespace
