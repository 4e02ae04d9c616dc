// Cross-check with dfu-util: files whose suffix dfu-suffix wrote (made natively
// by make_dfusuffix_fixtures.sh) are valid with the numbers dfu-suffix reads
// back, and stop being valid when any one byte changes.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch.h"
#include "engine/dfu_file.h"
#include "engine/ostrel.h"

namespace {

// Beside build/bin, where the tests run.
const std::wstring kFixtures = L"..\\dfu-suffix-fixtures\\";

struct Fixture {
    std::string file;
    unsigned vendor, product, release;
};

std::vector<Fixture> ReadManifest() {
    std::vector<Fixture> list;
    std::ifstream in((kFixtures + L"manifest.txt").c_str());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Fixture f;
        if (fields >> f.file >> std::hex >> f.vendor >> f.product >> f.release) list.push_back(f);
    }
    return list;
}

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

bool Valid(const std::wstring& path) {
    CString desc;
    return Ostrel::IsDFUFileValid(CString(path.c_str()), desc);
}

TEST(DfuSuffixCrossCheck, ValidWithTheNumbersDfuSuffixReports) {
    std::vector<Fixture> fixtures = ReadManifest();
    ASSERT_EQ(fixtures.size(), 4u) << "fixtures missing: make_dfusuffix_fixtures.sh runs first";
    for (const Fixture& f : fixtures) {
        CString desc;
        unsigned vendor = 0, product = 0, release = 0;
        EXPECT_TRUE(Ostrel::IsDFUFileValid(CString((kFixtures + Widen(f.file)).c_str()), desc, vendor, product, release))
            << f.file;
        EXPECT_EQ(vendor, f.vendor) << f.file;
        EXPECT_EQ(product, f.product) << f.file;
        EXPECT_EQ(release, f.release) << f.file;
        EXPECT_TRUE(desc.IsEmpty()) << f.file;
    }
}

TEST(DfuSuffixCrossCheck, AnyOneByteChangedIsNotValid) {
    ScratchFolder folder(L"ostrel-dfusuffix");
    ASSERT_TRUE(folder.Made());
    const std::wstring scratch = folder.Path(L"changed.dfu");
    std::vector<Fixture> fixtures = ReadManifest();
    ASSERT_FALSE(fixtures.empty());
    for (const Fixture& f : fixtures) {
        const std::string original = ReadFileBytes(kFixtures + Widen(f.file)).value_or("");
        ASSERT_GE(original.size(), 16u) << f.file;
        // Every byte of the small files; of the larger ones the first bytes,
        // a stride through the rest, the read-block boundaries and the whole
        // suffix (each change costs a file write under Wine).
        std::vector<size_t> positions;
        const size_t size = original.size();
        if (size <= 512) {
            for (size_t i = 0; i < size; ++i) positions.push_back(i);
        } else {
            const size_t stride = size > (1u << 20) ? 65521 : 97;
            for (size_t i = 0; i < 16; ++i) positions.push_back(i);
            for (size_t i = 16; i < size - 16; i += stride) positions.push_back(i);
            for (size_t b = dfu::kReadBlockSize; b < size; b += dfu::kReadBlockSize) positions.insert(positions.end(), {b - 1, b});
            for (size_t i = size - 16; i < size; ++i) positions.push_back(i);
        }
        for (size_t at : positions) {
            std::string changed = original;
            changed[at] = static_cast<char>(changed[at] ^ (1u << (at % 8)));
            ASSERT_TRUE(WriteFileBytes(scratch, changed));
            EXPECT_FALSE(Valid(scratch)) << f.file << ": byte " << at << " changed";
        }
        // A whole-byte change as well as single bits, in the suffix.
        for (size_t at = size - 16; at < size; ++at) {
            std::string changed = original;
            changed[at] = static_cast<char>(~changed[at]);
            ASSERT_TRUE(WriteFileBytes(scratch, changed));
            EXPECT_FALSE(Valid(scratch)) << f.file << ": byte " << at << " inverted";
        }
        ASSERT_TRUE(WriteFileBytes(scratch, original));
        EXPECT_TRUE(Valid(scratch)) << f.file << " copied unchanged";
    }
}

}  // namespace
