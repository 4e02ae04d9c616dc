// Cross-check with dfu-util: files whose suffix dfu-suffix wrote (made natively
// by make_dfusuffix_fixtures.sh) are valid with the numbers dfu-suffix reads
// back, and stop being valid when any one byte changes. The same for files
// with the boot prefix that dfu-prefix writes, put before the suffix or
// covered by it.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "base/text.h"
#include "common/scratch.h"
#include "engine/dfu_file.h"
#include "engine/ostrel.h"
#include "engine/ostrel_report.h"

namespace {

// Beside build/bin, where the tests run.
const std::wstring kFixtures = L"..\\dfu-suffix-fixtures\\";

struct Fixture {
    std::string file;
    unsigned vendor, product, release;
    unsigned crcStart = 0;  // prefixed.txt only
};

std::vector<Fixture> ReadManifest(const wchar_t* name = L"manifest.txt") {
    std::vector<Fixture> list;
    std::ifstream in((kFixtures + name).c_str());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Fixture f;
        if (!(fields >> f.file >> std::hex >> f.vendor >> f.product >> f.release)) continue;
        fields >> std::dec >> f.crcStart;
        list.push_back(f);
    }
    return list;
}

std::wstring Utf16(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool Valid(const std::wstring& path) {
    CString desc;
    return Ostrel::IsDFUFileValid(CString(path.c_str()), desc);
}

void ExpectValidWithTheNumbers(const std::vector<Fixture>& fixtures) {
    for (const Fixture& f : fixtures) {
        const std::wstring path = kFixtures + Utf16(f.file);
        CString desc;
        unsigned vendor = 0, product = 0, release = 0;
        EXPECT_TRUE(Ostrel::IsDFUFileValid(CString(path.c_str()), desc, vendor, product, release)) << f.file;
        EXPECT_EQ(vendor, f.vendor) << f.file;
        EXPECT_EQ(product, f.product) << f.file;
        EXPECT_EQ(release, f.release) << f.file;
        EXPECT_TRUE(desc.IsEmpty()) << f.file;
        EXPECT_TRUE(Valid(path)) << f.file;
        OstrelFileReport report = {};
        report.cbSize = sizeof report;
        ASSERT_EQ(OstrelReadFileReport(path.c_str(), &report), OSTREL_REPORT_FILLED) << f.file;
        EXPECT_EQ(report.nVerdict, OSTREL_VERDICT_VALID) << f.file;
        EXPECT_EQ(report.nCrcStart, f.crcStart) << f.file;
        OstrelFreeFileReport(&report);
    }
}

// Every byte of a small file from `from` on; of a larger one the first bytes,
// a stride through the rest, the read-block boundaries and the whole suffix
// (each change costs a file write under Wine).
std::vector<size_t> ChangePositions(size_t size, size_t from) {
    std::vector<size_t> positions;
    if (size <= 512) {
        for (size_t i = from; i < size; ++i) positions.push_back(i);
        return positions;
    }
    const size_t stride = size > (1u << 20) ? 65521 : 97;
    for (size_t i = from; i < from + 16; ++i) positions.push_back(i);
    for (size_t i = from + 16; i < size - 16; i += stride) positions.push_back(i);
    for (size_t b = dfu::kReadBlockSize; b < size; b += dfu::kReadBlockSize) positions.insert(positions.end(), {b - 1, b});
    for (size_t i = size - 16; i < size; ++i) positions.push_back(i);
    return positions;
}

void ExpectChangesRefused(const std::wstring& scratch, const std::string& name, const std::string& original,
                          const std::vector<size_t>& positions) {
    for (size_t at : positions) {
        std::string changed = original;
        changed[at] = static_cast<char>(changed[at] ^ (1u << (at % 8)));
        ASSERT_TRUE(WriteFileBytes(scratch, changed));
        EXPECT_FALSE(Valid(scratch)) << name << ": byte " << at << " changed";
    }
    // A whole-byte change as well as single bits, in the suffix.
    for (size_t at = original.size() - 16; at < original.size(); ++at) {
        std::string changed = original;
        changed[at] = static_cast<char>(~changed[at]);
        ASSERT_TRUE(WriteFileBytes(scratch, changed));
        EXPECT_FALSE(Valid(scratch)) << name << ": byte " << at << " inverted";
    }
    ASSERT_TRUE(WriteFileBytes(scratch, original));
    EXPECT_TRUE(Valid(scratch)) << name << " copied unchanged";
}

TEST(DfuSuffixCrossCheck, ValidWithTheNumbersDfuSuffixReports) {
    std::vector<Fixture> fixtures = ReadManifest();
    ASSERT_EQ(fixtures.size(), 4u) << "fixtures missing: make_dfusuffix_fixtures.sh runs first";
    ExpectValidWithTheNumbers(fixtures);
}

TEST(DfuSuffixCrossCheck, AnyOneByteChangedIsNotValid) {
    ScratchFolder folder(L"ostrel-dfusuffix");
    ASSERT_TRUE(folder.Made());
    std::vector<Fixture> fixtures = ReadManifest();
    ASSERT_FALSE(fixtures.empty());
    for (const Fixture& f : fixtures) {
        const std::string original = ReadFileBytes(kFixtures + Utf16(f.file)).value_or("");
        ASSERT_GE(original.size(), 16u) << f.file;
        ExpectChangesRefused(folder.Path(L"changed.dfu"), f.file, original, ChangePositions(original.size(), 0));
    }
}

// dfu-prefix's prefix put before the suffix (the CRC holds after it) and
// covered by the suffix that dfu-prefix writes again: valid either way, with
// the numbers that dfu-suffix wrote.
TEST(DfuPrefixCrossCheck, ValidWithTheNumbersDfuSuffixWrote) {
    std::vector<Fixture> fixtures = ReadManifest(L"prefixed.txt");
    ASSERT_EQ(fixtures.size(), 4u) << "fixtures missing: make_dfusuffix_fixtures.sh runs first";
    ExpectValidWithTheNumbers(fixtures);
}

// A changed byte is refused wherever something checks it: the prefix's
// magic and count, and every byte the CRC covers. The prefix's filler (bytes
// 4 to 15) lies outside the CRC of a prefix put before the suffix and is not
// read: dfu-prefix does not read it, and real images fill it otherwise.
TEST(DfuPrefixCrossCheck, AnyCheckedByteChangedIsNotValid) {
    ScratchFolder folder(L"ostrel-dfuprefix");
    ASSERT_TRUE(folder.Made());
    std::vector<Fixture> fixtures = ReadManifest(L"prefixed.txt");
    ASSERT_FALSE(fixtures.empty());
    for (const Fixture& f : fixtures) {
        const std::string original = ReadFileBytes(kFixtures + Utf16(f.file)).value_or("");
        ASSERT_GE(original.size(), 32u) << f.file;
        std::vector<size_t> positions = ChangePositions(original.size(), f.crcStart == 0 ? 0 : 16);
        if (f.crcStart != 0) positions.insert(positions.begin(), {0, 1, 2, 3});
        ExpectChangesRefused(folder.Path(L"changed.dfu"), f.file, original, positions);
    }
}

}  // namespace
