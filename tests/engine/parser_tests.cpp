// The DFU parser and its CRC, over bytes in memory.
#include <gtest/gtest.h>

#include <functional>

#include "common/dfu_builder.h"
#include "engine/dfu_crc32.h"
#include "engine/dfu_parser.h"

using namespace dfutest;

namespace {

TEST(Crc32, MatchesBitwiseReferenceForAnyLengthAndAlignment) {
    Bytes data = Pattern(70000, 7);
    EXPECT_EQ(~dfu::Crc32Update(dfu::kCrcInitial, "123456789", 9), 0xCBF43926u);
    for (std::size_t offset = 0; offset < 16; ++offset)
        for (std::size_t n = 0; n < 700; n += (n < 200 ? 1 : 37)) {
            std::uint32_t start = 0x9E3779B9u * static_cast<std::uint32_t>(n + offset);
            std::uint32_t expected = BitwiseCrc(start, data.data() + offset, n);
            ASSERT_EQ(dfu::Crc32Update(start, data.data() + offset, n), expected) << offset << " " << n;
            ASSERT_EQ(dfu::Crc32UpdateTable(start, data.data() + offset, n), expected) << offset << " " << n;
        }
    EXPECT_EQ(dfu::Crc32Update(dfu::kCrcInitial, data.data() + 3, data.size() - 3),
              BitwiseCrc(0xFFFFFFFFu, data.data() + 3, data.size() - 3));
}

struct Case {
    const char* name;
    std::function<Bytes()> make;
    bool valid;
    std::uint16_t vendor = 0xFFFF, product = 0xFFFF, release = 0xFFFF;
    std::string description = "";
};

Suffix StSuffix() {
    Suffix s;
    s.vendor = 0x0483;
    s.product = 0xDF11;
    s.release = 0x2200;
    return s;
}

Bytes Flip(Bytes b, std::ptrdiff_t at, std::uint8_t mask = 0x01) {
    b[at < 0 ? b.size() + at : at] ^= mask;
    return b;
}

// One named target of two elements: the DfuSe files the common tools make.
DfuSe OneTarget(const std::string& name = "Internal Flash") {
    DfuSe d;
    Target t;
    t.named = 1;
    t.name = name;
    t.elements = {{0x08000000, Pattern(40, 2)}, {0x08004000, Pattern(9, 3)}};
    d.targets.push_back(t);
    return d;
}

Bytes DfuSeFile(const DfuSe& d, Suffix s = DfuSeSuffix()) { return WithSuffix(BuildDfuSe(d), s); }

template <class F>
DfuSe Edit(DfuSe d, F f) {
    f(d);
    return d;
}

Bytes SuffixLength(Bytes body, std::uint8_t length) {
    Suffix s = StSuffix();
    s.length = length;
    return WithSuffix(std::move(body), s);
}

const Case kCases[] = {
    // Sizes and the suffix itself.
    {"empty", [] { return Bytes(); }, false},
    {"15 bytes", [] { Bytes b = WithSuffix({}); b.erase(b.begin()); return b; }, false},
    {"16 bytes: suffix alone", [] { return WithSuffix({}, StSuffix()); }, true, 0x0483, 0xDF11, 0x2200},
    {"plain firmware", [] { return WithSuffix(Pattern(100), StSuffix()); }, true, 0x0483, 0xDF11, 0x2200},
    {"0xFFFF is kept as not carried", [] { return WithSuffix(Pattern(5)); }, true},
    {"bLength 0", [] { return SuffixLength(Pattern(30), 0); }, false},
    {"bLength 15", [] { return SuffixLength(Pattern(30), 15); }, false},
    {"bLength 17", [] { return SuffixLength(Pattern(30), 17); }, true, 0x0483, 0xDF11, 0x2200},
    {"bLength the whole file", [] { return SuffixLength(Pattern(30), 46); }, true, 0x0483, 0xDF11, 0x2200},
    {"bLength past the start", [] { return SuffixLength(Pattern(30), 47); }, false},
    {"bLength 255 on a small file", [] { return SuffixLength(Pattern(30), 255); }, false},
    {"signature reversed",
     [] {
         Bytes b = Pattern(30);
         Bytes t = WithSuffix(b);
         std::swap(t[t.size() - 8], t[t.size() - 6]);  // "DFU" instead of "UFD"
         t.erase(t.end() - 4, t.end());
         std::uint32_t crc = BitwiseCrc(0xFFFFFFFFu, t.data(), t.size());
         Put32(t, crc);
         return t;
     },
     false},
    {"signature U wrong", [] { return Flip(WithSuffix(Pattern(30)), -8); }, false},
    {"signature F wrong", [] { return Flip(WithSuffix(Pattern(30)), -7); }, false},
    {"signature D wrong", [] { return Flip(WithSuffix(Pattern(30)), -6); }, false},
    {"CRC low bit flipped", [] { return Flip(WithSuffix(Pattern(30)), -4); }, false},
    {"CRC high bit flipped", [] { return Flip(WithSuffix(Pattern(30)), -1, 0x80); }, false},
    {"first byte flipped", [] { return Flip(WithSuffix(Pattern(30)), 0); }, false},
    {"vendor byte flipped", [] { return Flip(WithSuffix(Pattern(30)), -12); }, false},
    {"CRC with final inversion",
     [] {
         Bytes t = WithSuffix(Pattern(30));
         for (int i = 1; i <= 4; ++i) t[t.size() - i] ^= 0xFF;
         return t;
     },
     false},

    // DfuSe prefixes.
    {"DfuSe consistent", [] { return DfuSeFile(OneTarget()); }, true, 0x0483, 0xDF11, 0x0200, "Internal Flash"},
    {"DfuSe named, unnamed, named joined",
     [] {
         DfuSe d = OneTarget("Internal Flash");
         Target t2;
         t2.alternate = 1;
         t2.name = "ignored: not named";
         t2.elements = {{0x1FFF7800, Pattern(16, 4)}};
         Target t3;
         t3.alternate = 2;
         t3.named = 0x01000000;  // any non-zero flag names the target
         t3.name = "Option Bytes";
         d.targets.push_back(t2);
         d.targets.push_back(t3);
         return DfuSeFile(d);
     },
     true, 0x0483, 0xDF11, 0x0200, "Internal Flash, Option Bytes"},
    {"DfuSe no targets", [] { return DfuSeFile(DfuSe{}); }, true, 0x0483, 0xDF11, 0x0200},
    {"DfuSe name Latin-1 kept", [] { return DfuSeFile(OneTarget("Fl\xE4sh \xA9 \xFF")); }, true, 0x0483, 0xDF11, 0x0200,
     "Fl\xE4sh \xA9 \xFF"},
    {"DfuSe name control characters left out",
     [] { return DfuSeFile(OneTarget("\x01" "A\tB\x7F" "C\x85\x9F" "D\n")); }, true, 0x0483, 0xDF11, 0x0200, "ABCD"},
    {"DfuSe name ends at the first zero",
     [] { return DfuSeFile(OneTarget(std::string("AB\0CD", 5))); }, true, 0x0483, 0xDF11, 0x0200, "AB"},
    {"DfuSe name of 255 bytes without zero", [] { return DfuSeFile(OneTarget(std::string(255, 'x'))); }, true,
     0x0483, 0xDF11, 0x0200, std::string(255, 'x')},
    {"DfuSe name only control characters", [] { return DfuSeFile(OneTarget("\x01\x02")); }, true, 0x0483, 0xDF11,
     0x0200, ""},
    {"DfuSe with longer suffix",
     [] {
         DfuSe d = OneTarget();
         Bytes body = BuildDfuSe(d);
         Bytes extra = {1, 2, 3, 4};  // suffix fields before the standard sixteen
         body.insert(body.end(), extra.begin(), extra.end());
         Suffix s = DfuSeSuffix();
         s.length = 20;
         return WithSuffix(body, s);
     },
     true, 0x0483, 0xDF11, 0x0200, "Internal Flash"},
    {"DfuSe image size ignores a longer suffix",
     [] {
         Bytes body = BuildDfuSe(Edit(OneTarget(), [](DfuSe& d) { d.imageSizeAdjust = 4; }));
         body.insert(body.end(), 4, 0);
         Suffix s = DfuSeSuffix();
         s.length = 20;
         return WithSuffix(body, s);
     },
     false},
    {"DfuSe version 2", [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.version = 2; })); }, false},
    {"DfuSe image size one more", [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.imageSizeAdjust = 1; })); },
     false},
    {"DfuSe image size one less",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.imageSizeAdjust = -1; })); }, false},
    {"DfuSe image size huge",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.imageSizeOverride = 0xFFFFFFFF; })); }, false},
    {"DfuSe trailing bytes before the suffix",
     [] {
         Bytes b = BuildDfuSe(OneTarget());
         b.push_back(0);
         return WithSuffix(b, DfuSeSuffix());
     },
     false},
    {"DfuSe target count past the end",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targetCountOverride = 2; })); }, false},
    {"DfuSe target count short",
     [] {
         DfuSe d = OneTarget();
         d.targets.push_back(d.targets[0]);
         d.targetCountOverride = 1;
         return DfuSeFile(d);
     },
     false},
    {"DfuSe 255 targets announced, one there",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targetCountOverride = 255; })); }, false},
    {"DfuSe target signature wrong",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].signature = "Targex"; })); }, false},
    {"DfuSe target size past the end",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].sizeOverride = 0xFFFFFFF0; })); }, false},
    {"DfuSe target size short of its elements",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].sizeOverride = 48; })); }, false},
    {"DfuSe element count past the end",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].countOverride = 0xFFFFFFFF; })); }, false},
    {"DfuSe element count short",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].countOverride = 1; })); }, false},
    {"DfuSe element size past the end",
     [] {
         return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].elements[1].sizeOverride = 0xFFFFFFFF; }));
     },
     false},
    {"DfuSe element size past its target",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].elements[0].sizeOverride = 41; })); },
     false},
    {"DfuSe prefix cut short",
     [] {
         Bytes b = {'D', 'f', 'u', 'S', 'e', 1, 11, 0, 0};
         return WithSuffix(b, DfuSeSuffix());
     },
     false},
    {"DfuSe prefix and suffix only, one target announced",
     [] {
         Bytes b = BuildDfuSe(DfuSe{});
         b[10] = 1;
         return WithSuffix(b, DfuSeSuffix());
     },
     false},
    {"DfuSe flipped element byte", [] { return Flip(DfuSeFile(OneTarget()), 300); }, false},
    {"not DfuSe: other signature is plain data",
     [] {
         Bytes b = BuildDfuSe(Edit(OneTarget(), [](DfuSe& d) { d.version = 7; }));
         b[4] = 'f';  // "DfuSf"
         return WithSuffix(b, StSuffix());
     },
     true, 0x0483, 0xDF11, 0x2200},
};

// The prefix's image size counts the bytes before the suffix, or the whole
// file: packers write either. Each shape in both conventions, with the near
// misses on each side.
DfuSe OneElement() {
    DfuSe d = OneTarget("Solo");
    d.targets[0].elements.resize(1);
    return d;
}
DfuSe TwoTargets() {
    DfuSe d = OneTarget("Internal Flash");
    Target t;
    t.named = 1;
    t.name = "Option Bytes";
    t.alternate = 1;
    t.elements = {{0x1FFFF800, Pattern(16, 4)}, {0x1FFFF810, Pattern(3, 5)}, {0x1FFFF820, {}}};
    d.targets.push_back(t);
    return d;
}

std::vector<Case> ImageSizeCases() {
    struct Shape {
        const char* name;
        DfuSe (*make)();
        const char* description;
    };
    static const Shape kShapes[] = {
        {"one element", OneElement, "Solo"},
        {"two elements", [] { return OneTarget(); }, "Internal Flash"},
        {"two targets", TwoTargets, "Internal Flash, Option Bytes"},
    };
    struct Size {
        const char* name;
        std::uint8_t suffix;  // bLength
        std::int64_t adjust;  // image size minus the bytes before the suffix
        bool valid;
    };
    static const Size kSizes[] = {
        {"without suffix", 16, 0, true},     {"without suffix, one less", 16, -1, false},
        {"without suffix, one more", 16, 1, false}, {"whole file", 16, 16, true},
        {"whole file, one less", 16, 15, false}, {"whole file, one more", 16, 17, false},
        {"whole file, longer suffix", 20, 20, true}, {"whole file, longer suffix, one less", 20, 19, false},
        {"without longer suffix", 20, 0, true},
    };
    static std::vector<std::string> names;  // Case keeps a pointer
    std::vector<Case> cases;
    for (const Shape& sh : kShapes)
        for (const Size& sz : kSizes) {
            names.push_back(std::string("image size ") + sh.name + ", " + sz.name);
            cases.push_back({nullptr,
                             [sh, sz] {
                                 DfuSe d = sh.make();
                                 d.imageSizeAdjust = sz.adjust;
                                 Bytes body = BuildDfuSe(d);
                                 body.insert(body.end(), sz.suffix - 16, 0xA5);  // suffix fields before the usual 16
                                 Suffix s = DfuSeSuffix();
                                 s.length = sz.suffix;
                                 return WithSuffix(body, s);
                             },
                             sz.valid, 0x0483, 0xDF11, 0x0200, sh.description});
        }
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].name = names[names.size() - cases.size() + i].c_str();
    return cases;
}

class ParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParserCases, WholeAndInAnyBlocks) {
    const Case& c = GetParam();
    const Bytes bytes = c.make();
    dfu::CDfuFileInfo info;
    ASSERT_EQ(dfu::ParseDfuBytes(bytes.data(), bytes.size(), info), c.valid);
    if (c.valid) {
        EXPECT_EQ(info.nVendor, c.vendor);
        EXPECT_EQ(info.nProduct, c.product);
        EXPECT_EQ(info.nRelease, c.release);
        EXPECT_EQ(info.strDescription, c.description);
        EXPECT_EQ(info.nFileSize, bytes.size());
    }
    // The split into blocks must not matter.
    for (std::size_t block : {1, 2, 3, 5, 11, 16, 17, 273, 275, 4096}) {
        dfu::CDfuParser parser;
        for (std::size_t at = 0; at < bytes.size(); at += block)
            parser.Feed(bytes.data() + at, std::min(block, bytes.size() - at));
        dfu::CDfuFileInfo split;
        ASSERT_EQ(parser.GetResult(split), c.valid) << "blocks of " << block;
        if (c.valid) {
            EXPECT_EQ(split.strDescription, info.strDescription);
            EXPECT_EQ(split.nVendor, info.nVendor);
        }
    }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& i) {
    std::string s;
    for (const char* p = i.param.name; *p; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
}
INSTANTIATE_TEST_SUITE_P(Table, ParserCases, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(ImageSize, ParserCases, ::testing::ValuesIn(ImageSizeCases()), CaseName);

TEST(Parser, InconsistentDfuSeFailsEarlyAndStaysFailed) {
    Bytes b = DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].signature = "Tarxet"; }));
    dfu::CDfuParser parser;
    parser.Feed(b.data(), 11 + 274);
    EXPECT_TRUE(parser.HasFailed());
    parser.Feed(b.data() + 285, b.size() - 285);
    dfu::CDfuFileInfo info;
    EXPECT_FALSE(parser.GetResult(info));
}

TEST(Parser, LargeDfuSeInMegabyteBlocks) {
    DfuSe d = OneTarget("Big");
    d.targets[0].elements.push_back({0x08100000, Pattern(5u << 20, 9)});
    Bytes b = DfuSeFile(d);
    dfu::CDfuParser parser;
    for (std::size_t at = 0; at < b.size(); at += 1u << 20) parser.Feed(b.data() + at, std::min<std::size_t>(1u << 20, b.size() - at));
    dfu::CDfuFileInfo info;
    ASSERT_TRUE(parser.GetResult(info));
    EXPECT_TRUE(info.bDfuSe);
    EXPECT_EQ(info.strDescription, "Big");
    EXPECT_EQ(info.nDfuVersion, 0x011A);
}

}  // namespace
