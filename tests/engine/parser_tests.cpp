// The DFU parser and its CRC, over bytes in memory.
#include <gtest/gtest.h>

#include <functional>

#include "common/dfu_builder.h"
#include "engine/core/dfu_crc32.h"
#include "engine/core/dfu_parser.h"

using namespace dfutest;

namespace {

TEST(Crc32, MatchesBitwiseReferenceForAnyLengthAndAlignment) {
    Bytes data = Pattern(70000, 7);
    // The standard CRC-32 check value for "123456789" is 0xCBF43926. It only matches after the
    // final inversion is applied here, so Crc32Update from kCrcInitial returns the register before
    // that inversion.
    EXPECT_EQ(~dfu::Crc32Update(dfu::kCrcInitial, "123456789", 9), 0xCBF43926u);
    // There are 16 start offsets. For each, every length from 0 to 199 is tried, then 200, 237 and
    // on in steps of 37 up to 681, so both unaligned heads and tails of every size are reached.
    for (std::size_t offset = 0; offset < 16; ++offset)
        for (std::size_t n = 0; n < 700; n += (n < 200 ? 1 : 37)) {
            // The start register changes with each pair, so neither routine can get away with only
            // handling the initial value.
            std::uint32_t start = 0x9E3779B9u * static_cast<std::uint32_t>(n + offset);
            std::uint32_t expected = BitwiseCrc(start, data.data() + offset, n);
            ASSERT_EQ(dfu::Crc32Update(start, data.data() + offset, n), expected) << offset << " " << n;
            // The table routine must give the same value as the reference for every offset and
            // length the word-wise routine is tested on.
            ASSERT_EQ(dfu::Crc32UpdateTable(start, data.data() + offset, n), expected) << offset << " " << n;
        }
    // A run of 69997 bytes from an odd offset, compared with the reference started at 0xFFFFFFFF,
    // so kCrcInitial must equal that start.
    EXPECT_EQ(dfu::Crc32Update(dfu::kCrcInitial, data.data() + 3, data.size() - 3),
              BitwiseCrc(0xFFFFFFFFu, data.data() + 3, data.size() - 3));
}

using R = dfu::Reason;
// A case whose reason is OK is a file the parser must accept.
constexpr R OK = R::None;

// One parser case: a file maker, the reason the judge must give and, for a valid file, the suffix
// fields and description expected. Fields left out default to 0xFFFF and an empty description.
struct Case {
    // Not owned: the generated tables keep the text in static vectors so the pointer outlives the
    // test run.
    const char* name;
    std::function<Bytes()> make;
    R reason;  // None: valid
    std::uint16_t vendor = 0xFFFF, product = 0xFFFF, release = 0xFFFF;
    std::string description = "";
};

// Suffix fields distinct from 0xFFFF, so a plain file's vendor, product and release can be checked
// as read.
Suffix SampleSuffix() {
    Suffix s;
    s.vendor = 0x1209;
    s.product = 0x2001;
    s.release = 0x2200;
    return s;
}

// Little-endian 32-bit read of the four bytes at at, which must lie inside b. The top byte is
// widened before the shift by 24 so a high bit set there cannot overflow int.
std::uint32_t Le32At(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// Flips bits of one byte in a copy. A negative position counts from the end, so -1 is the last
// byte and -4 the first byte of the stored CRC in the cases below.
Bytes Flip(Bytes b, std::ptrdiff_t at, std::uint8_t mask = 0x01) {
    b[at < 0 ? b.size() + at : at] ^= mask;
    return b;
}

// One named target of two elements: the DfuSe files the common tools make.
DfuSe OneTarget(const std::string& name = "Application") {
    DfuSe d;
    Target t;
    t.named = 1;
    t.name = name;
    // Element data of 40 and 9 bytes, each behind an 8-byte element header: 65 bytes of target
    // data, the 65 that kEnd and the layout tables count.
    t.elements = {{0x00008000, Pattern(40, 2)}, {0x0000C000, Pattern(9, 3)}};
    d.targets.push_back(t);
    return d;
}

// Valid DfuSe cases with this default suffix expect vendor 0x1209, product 0x2002 and release
// 0x0200.
Bytes DfuSeFile(const DfuSe& d, Suffix s = DfuSeSuffix()) { return WithSuffix(BuildDfuSe(d), s); }

// Applies f to a copy and returns it, so one shape can be varied inside a single case expression.
template <class F>
DfuSe Edit(DfuSe d, F f) {
    f(d);
    return d;
}

// Probes which bLength values pass. With a 30-byte body the file is 46 bytes: bLength 46 covers
// the whole file and passes, while 47 reaches before its start and is refused.
Bytes SuffixLength(Bytes body, std::uint8_t length) {
    Suffix s = SampleSuffix();
    s.length = length;
    return WithSuffix(std::move(body), s);
}

// Each entry runs through ParserCases, both whole and fed in blocks.
const Case kCases[] = {
    // Sizes and the suffix itself.
    {"empty", [] { return Bytes(); }, R::TooShort},
    {"15 bytes", [] { Bytes b = WithSuffix({}); b.erase(b.begin()); return b; }, R::TooShort},
    {"16 bytes: suffix alone", [] { return WithSuffix({}, SampleSuffix()); }, OK, 0x1209, 0x2001, 0x2200},
    {"plain firmware", [] { return WithSuffix(Pattern(100), SampleSuffix()); }, OK, 0x1209, 0x2001, 0x2200},
    {"0xFFFF is kept as not carried", [] { return WithSuffix(Pattern(5)); }, OK},
    {"bLength 0", [] { return SuffixLength(Pattern(30), 0); }, R::SuffixLength},
    {"bLength 15", [] { return SuffixLength(Pattern(30), 15); }, R::SuffixLength},
    {"bLength 17", [] { return SuffixLength(Pattern(30), 17); }, OK, 0x1209, 0x2001, 0x2200},
    {"bLength the whole file", [] { return SuffixLength(Pattern(30), 46); }, OK, 0x1209, 0x2001, 0x2200},
    {"bLength past the start", [] { return SuffixLength(Pattern(30), 47); }, R::SuffixLength},
    {"bLength 255 on a small file", [] { return SuffixLength(Pattern(30), 255); }, R::SuffixLength},
    {"signature reversed",
     [] {
         Bytes b = Pattern(30);
         Bytes t = WithSuffix(b);
         // The signature is the bytes at -8, -7 and -6 (see the Flip cases below), so swapping the
         // outer two reverses it.
         std::swap(t[t.size() - 8], t[t.size() - 6]);  // "DFU" instead of "UFD"
         // The old CRC is dropped and a fresh one appended over the rest. Only the signature is
         // then wrong, so the reason must be NoSuffix rather than Crc.
         t.erase(t.end() - 4, t.end());
         std::uint32_t crc = BitwiseCrc(0xFFFFFFFFu, t.data(), t.size());
         Put32(t, crc);
         return t;
     },
     R::NoSuffix},
    {"signature U wrong", [] { return Flip(WithSuffix(Pattern(30)), -8); }, R::NoSuffix},
    {"signature F wrong", [] { return Flip(WithSuffix(Pattern(30)), -7); }, R::NoSuffix},
    {"signature D wrong", [] { return Flip(WithSuffix(Pattern(30)), -6); }, R::NoSuffix},
    {"CRC low bit flipped", [] { return Flip(WithSuffix(Pattern(30)), -4); }, R::Crc},
    {"CRC high bit flipped", [] { return Flip(WithSuffix(Pattern(30)), -1, 0x80); }, R::Crc},
    {"first byte flipped", [] { return Flip(WithSuffix(Pattern(30)), 0); }, R::Crc},
    {"vendor byte flipped", [] { return Flip(WithSuffix(Pattern(30)), -12); }, R::Crc},
    {"CRC with final inversion",
     [] {
         Bytes t = WithSuffix(Pattern(30));
         // Inverting all four CRC bytes stores the finally-inverted value. It must still be
         // refused, so the stored CRC is compared only with the register before inversion.
         for (int i = 1; i <= 4; ++i) t[t.size() - i] ^= 0xFF;
         return t;
     },
     R::Crc},

    // DfuSe prefixes.
    {"DfuSe consistent", [] { return DfuSeFile(OneTarget()); }, OK, 0x1209, 0x2002, 0x0200, "Application"},
    {"DfuSe named, unnamed, named joined",
     [] {
         DfuSe d = OneTarget("Application");
         Target t2;
         // Not named, so its name stays out of the description, which joins only the first and
         // third targets.
         t2.alternate = 1;
         t2.name = "ignored: not named";
         t2.elements = {{0x00070000, Pattern(16, 4)}};
         Target t3;
         t3.alternate = 2;
         // The low byte of this value is zero, so the whole 32-bit field has to be tested, not
         // just one byte of it.
         t3.named = 0x01000000;  // any non-zero flag names the target
         t3.name = "Settings";
         d.targets.push_back(t2);
         d.targets.push_back(t3);
         return DfuSeFile(d);
     },
     OK, 0x1209, 0x2002, 0x0200, "Application, Settings"},
    {"DfuSe no targets", [] { return DfuSeFile(DfuSe{}); }, OK, 0x1209, 0x2002, 0x0200},
    {"DfuSe name Latin-1 kept", [] { return DfuSeFile(OneTarget("R\xE9glages \xA9 \xFF")); }, OK, 0x1209, 0x2002, 0x0200,
     "R\xE9glages \xA9 \xFF"},
    {"DfuSe name control characters left out",
     [] { return DfuSeFile(OneTarget("\x01" "A\tB\x7F" "C\x85\x9F" "D\n")); }, OK, 0x1209, 0x2002, 0x0200, "ABCD"},
    {"DfuSe name ends at the first zero",
     [] { return DfuSeFile(OneTarget(std::string("AB\0CD", 5))); }, OK, 0x1209, 0x2002, 0x0200, "AB"},
    {"DfuSe name of 255 bytes without zero", [] { return DfuSeFile(OneTarget(std::string(255, 'x'))); }, OK,
     0x1209, 0x2002, 0x0200, std::string(255, 'x')},
    {"DfuSe name only control characters", [] { return DfuSeFile(OneTarget("\x01\x02")); }, OK, 0x1209, 0x2002,
     0x0200, ""},
    {"DfuSe with longer suffix",
     [] {
         DfuSe d = OneTarget();
         Bytes body = BuildDfuSe(d);
         // With bLength 20 these four bytes belong to the suffix, so the DfuSe image still ends
         // before them and its size matches.
         Bytes extra = {1, 2, 3, 4};  // suffix fields before the standard sixteen
         body.insert(body.end(), extra.begin(), extra.end());
         Suffix s = DfuSeSuffix();
         s.length = 20;
         return WithSuffix(body, s);
     },
     OK, 0x1209, 0x2002, 0x0200, "Application"},
    {"DfuSe image size ignores a longer suffix",
     [] {
         // The image size now also counts the four extra suffix bytes. That is neither the bytes
         // before the suffix (adjust 0) nor the whole file (adjust 20), so it is refused for
         // ImageSize.
         Bytes body = BuildDfuSe(Edit(OneTarget(), [](DfuSe& d) { d.imageSizeAdjust = 4; }));
         body.insert(body.end(), 4, 0);
         Suffix s = DfuSeSuffix();
         s.length = 20;
         return WithSuffix(body, s);
     },
     R::ImageSize},
    {"DfuSe version 2", [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.version = 2; })); }, R::PrefixVersion},
    {"DfuSe image size one more", [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.imageSizeAdjust = 1; })); },
     R::ImageSize},
    {"DfuSe image size one less",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.imageSizeAdjust = -1; })); }, R::TargetOverruns},
    {"DfuSe image size huge",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.imageSizeOverride = 0xFFFFFFFF; })); }, R::ImageSize},
    {"DfuSe trailing bytes before the suffix",
     [] {
         Bytes b = BuildDfuSe(OneTarget());
         // One stray byte between the last target and the suffix.
         b.push_back(0);
         return WithSuffix(b, DfuSeSuffix());
     },
     R::TargetsEnd},
    {"DfuSe target count past the end",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targetCountOverride = 2; })); }, R::TargetOverruns},
    {"DfuSe target count short",
     [] {
         DfuSe d = OneTarget();
         // Two targets written but only one announced, so bytes remain after the announced
         // targets: TargetsEnd.
         d.targets.push_back(d.targets[0]);
         d.targetCountOverride = 1;
         return DfuSeFile(d);
     },
     R::TargetsEnd},
    {"DfuSe second target announced, image size huge",
     [] {
         return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) {
             // With the image size far past the file, the second target's header is bounded by the
             // file's end instead of the image, giving PastEnd.
             d.targetCountOverride = 2;
             d.imageSizeOverride = 0x10000;
         }));
     },
     R::PastEnd},
    {"DfuSe 255 targets announced, one there",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targetCountOverride = 255; })); }, R::TargetOverruns},
    {"DfuSe target signature wrong",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].signature = "Targex"; })); }, R::TargetSignature},
    {"DfuSe target size past the end",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].sizeOverride = 0xFFFFFFF0; })); }, R::TargetOverruns},
    {"DfuSe target size short of its elements",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].sizeOverride = 48; })); }, R::ElementOverruns},
    {"DfuSe element count past the end",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].countOverride = 0xFFFFFFFF; })); }, R::ElementOverruns},
    {"DfuSe element count short",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].countOverride = 1; })); }, R::ElementsShort},
    {"DfuSe element size past the end",
     [] {
         // An element size reaching far past its target, and past the file too, is still reported
         // as ElementOverruns.
         return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].elements[1].sizeOverride = 0xFFFFFFFF; }));
     },
     R::ElementOverruns},
    {"DfuSe element size past its target",
     [] { return DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].elements[0].sizeOverride = 41; })); },
     R::ElementOverruns},
    {"DfuSe prefix cut short",
     [] {
         // Nine bytes, fewer than the 11-byte prefix the layout test counts. The file is still
         // taken as DfuSe and refused, not read as plain data.
         Bytes b = {'D', 'f', 'u', 'S', 'e', 1, 11, 0, 0};
         return WithSuffix(b, DfuSeSuffix());
     },
     R::TargetOverruns},
    {"DfuSe prefix and suffix only, one target announced",
     [] {
         Bytes b = BuildDfuSe(DfuSe{});
         // The last of the 11 prefix bytes announces one target, but nothing follows the prefix.
         b[10] = 1;
         return WithSuffix(b, DfuSeSuffix());
     },
     R::TargetOverruns},
    {"DfuSe flipped element byte", [] { return Flip(DfuSeFile(OneTarget()), 300); }, R::Crc},
    {"not DfuSe: other signature is plain data",
     [] {
         // Version 7 would be refused with PrefixVersion if the prefix were recognised.
         Bytes b = BuildDfuSe(Edit(OneTarget(), [](DfuSe& d) { d.version = 7; }));
         // With its signature changed, the body is plain firmware, so the file passes and the
         // sample suffix's fields are read.
         b[4] = 'f';  // "DfuSf"
         return WithSuffix(b, SampleSuffix());
     },
     OK, 0x1209, 0x2001, 0x2200},
};

// The prefix's image size counts the bytes before the suffix, or the whole
// file: packers write either. Each shape in both conventions, with the near
// misses on each side.
DfuSe OneElement() {
    DfuSe d = OneTarget("Solo");
    // Keeps only the 40-byte element.
    d.targets[0].elements.resize(1);
    return d;
}
DfuSe TwoTargets() {
    DfuSe d = OneTarget("Application");
    Target t;
    t.named = 1;
    t.name = "Settings";
    t.alternate = 1;
    // The third element is empty, so a zero-size element has to be walked and laid out as well.
    t.elements = {{0x00078000, Pattern(16, 4)}, {0x00078010, Pattern(3, 5)}, {0x00078020, {}}};
    d.targets.push_back(t);
    return d;
}

// Three shapes crossed with nine size conventions: 27 cases, all expecting the DfuSe suffix's
// fields and the shape's description.
std::vector<Case> ImageSizeCases() {
    struct Shape {
        const char* name;
        DfuSe (*make)();
        const char* description;
    };
    static const Shape kShapes[] = {
        {"one element", OneElement, "Solo"},
        {"two elements", [] { return OneTarget(); }, "Application"},
        {"two targets", TwoTargets, "Application, Settings"},
    };
    struct Size {
        const char* name;
        std::uint8_t suffix;  // bLength
        // For example, 16 with bLength 16 means the image size counts the whole file, suffix
        // included.
        std::int64_t adjust;  // image size minus the bytes before the suffix
        R reason;
    };
    static const Size kSizes[] = {
        {"without suffix", 16, 0, OK},
        {"without suffix, one less", 16, -1, R::TargetOverruns},  // the last target ends past it
        {"without suffix, one more", 16, 1, R::ImageSize},
        {"whole file", 16, 16, OK},
        {"whole file, one less", 16, 15, R::ImageSize},
        {"whole file, one more", 16, 17, R::ImageSize},
        {"whole file, longer suffix", 20, 20, OK},
        {"whole file, longer suffix, one less", 20, 19, R::ImageSize},
        {"without longer suffix", 20, 0, OK},
    };
    // Appended to on each call. The pointers into it are taken only after the loop, because
    // push_back may move the strings and leave earlier c_str pointers dangling.
    static std::vector<std::string> names;  // Case keeps a pointer
    std::vector<Case> cases;
    for (const Shape& sh : kShapes)
        for (const Size& sz : kSizes) {
            names.push_back(std::string("image size ") + sh.name + ", " + sz.name);
            // The name is filled in once all names exist.
            cases.push_back({nullptr,
                             [sh, sz] {
                                 DfuSe d = sh.make();
                                 d.imageSizeAdjust = sz.adjust;
                                 Bytes body = BuildDfuSe(d);
                                 // Adds bLength minus 16 filler bytes: none for 16 and four for
                                 // 20.
                                 body.insert(body.end(), sz.suffix - 16, 0xA5);  // suffix fields before the usual 16
                                 Suffix s = DfuSeSuffix();
                                 s.length = sz.suffix;
                                 return WithSuffix(body, s);
                             },
                             sz.reason, 0x1209, 0x2002, 0x0200, sh.description});
        }
    // The last cases.size() names are the ones this call pushed, so case i gets the name made for
    // it.
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].name = names[names.size() - cases.size() + i].c_str();
    return cases;
}

// A boot prefix put before a file whose suffix was already written: the
// CRC holds over the bytes after the prefix. Valid when the prefix's magic is
// what dfu-prefix reads and its block count fits the firmware, counted
// without the suffix (as dfu-prefix writes it) or with it; anything else stays
// refused for its CRC, as before.
Bytes AfterSuffix(std::size_t firmware, std::uint32_t blocks, std::uint8_t b0 = 0x1A, std::uint8_t b1 = 0x3F) {
    // Builds plain firmware with the sample suffix, then puts the boot prefix before the suffixed
    // file. The CRC therefore covers only the bytes after the prefix.
    return PrefixedAfterSuffix(BootPrefix(blocks, b0, b1), WithSuffix(Pattern(firmware, 5), SampleSuffix()));
}

std::vector<Case> BootPrefixCases() {
    struct Count {
        const char* name;
        std::size_t firmware;
        std::uint32_t blocks;
        R reason;
    };
    // The rows fit blocks of 512 bytes rounded up, counted with or without the 16-byte suffix. For
    // example, 512 bytes is 1 block bare and 2 with the suffix (528), and 497 bytes is 2 blocks
    // either way.
    static const Count kCounts[] = {
        {"1000 bytes in 2 blocks", 1000, 2, OK},
        {"1000 bytes in 1 block", 1000, 1, R::Crc},
        {"1000 bytes in 3 blocks", 1000, 3, R::Crc},
        {"512 bytes in 1 block, without the suffix", 512, 1, OK},
        {"512 bytes in 2 blocks, with the suffix", 512, 2, OK},
        {"512 bytes in 0 blocks", 512, 0, R::Crc},
        {"512 bytes in 3 blocks", 512, 3, R::Crc},
        {"496 bytes in 1 block, with the suffix too", 496, 1, OK},
        {"497 bytes in 2 blocks, with the suffix", 497, 2, OK},
        {"no firmware in 0 blocks", 0, 0, OK},
        {"no firmware in 1 block, the suffix's", 0, 1, OK},
        {"no firmware in 2 blocks", 0, 2, R::Crc},
        {"1000 bytes in 0xFFFF blocks", 1000, 0xFFFF, R::Crc},
    };
    static std::vector<std::string> names;  // Case keeps a pointer
    std::vector<Case> cases;
    for (const Count& c : kCounts) {
        names.push_back(std::string("boot prefix, ") + c.name);
        // Every counted case uses the default prefix bytes and expects the sample suffix's fields.
        cases.push_back({nullptr, [c] { return AfterSuffix(c.firmware, c.blocks); }, c.reason, 0x1209, 0x2001, 0x2200});
    }
    // Only the first nCounted cases get names from the static vector; kOthers carry their own
    // literals.
    const std::size_t nCounted = cases.size();
    const Case kOthers[] = {
        {"boot prefix 0xDA 0xFF", [] { return AfterSuffix(700, 2, 0xDA, 0xFF); }, OK, 0x1209, 0x2001, 0x2200},
        {"boot prefix top bits not looked at", [] { return AfterSuffix(700, 2, 0x5A, 0x7F); }, OK, 0x1209, 0x2001,
         0x2200},
        {"boot prefix as real images fill it",
         [] {
             Bytes b = AfterSuffix(700, 2, 0xDA, 0xFF);
             // Bytes 4 to 15 of the prefix are filled as real images fill them. They must not
             // change the verdict.
             std::fill(b.begin() + 4, b.begin() + 8, 0xFF);
             std::fill(b.begin() + 8, b.begin() + 16, 0x00);
             return b;
         },
         OK, 0x1209, 0x2001, 0x2200},
        {"boot prefix magic 0x1B", [] { return AfterSuffix(700, 2, 0x1B, 0x3F); }, R::Crc},
        {"boot prefix magic 0xDA 0xFE", [] { return AfterSuffix(700, 2, 0xDA, 0xFE); }, R::Crc},
        {"boot prefix magic 0x3F 0x1A", [] { return AfterSuffix(700, 2, 0x3F, 0x1A); }, R::Crc},
        {"boot prefix magic zeros", [] { return AfterSuffix(700, 2, 0x00, 0x00); }, R::Crc},
        {"boot prefix, firmware byte flipped", [] { return Flip(AfterSuffix(700, 2), 16 + 300); }, R::Crc},
        {"boot prefix, first byte after it flipped", [] { return Flip(AfterSuffix(700, 2), 16); }, R::Crc},
        {"boot prefix, CRC flipped", [] { return Flip(AfterSuffix(700, 2), -1, 0x80); }, R::Crc},
        {"boot prefix, vendor flipped", [] { return Flip(AfterSuffix(700, 2), -12); }, R::Crc},
        {"boot prefix, one byte more before it",
         [] {
             Bytes b = AfterSuffix(700, 2);
             // A byte before the prefix moves it off the start, so no CRC start fits.
             b.insert(b.begin(), 0x1A);
             return b;
         },
         R::Crc},
        {"boot prefix cut to 15 bytes",
         [] {
             Bytes b = AfterSuffix(700, 2);
             // Removing byte 15 leaves a 15-byte prefix, so the bytes from offset 16 on are not
             // the ones the CRC was taken over.
             b.erase(b.begin() + 15);
             return b;
         },
         R::Crc},
        {"boot prefix inside the CRC too (dfu-prefix -L)",
         [] {
             // Here the prefix is part of the suffixed body, so the CRC from the start holds and
             // the file passes as plain.
             Bytes b = BootPrefix(2);
             Bytes firmware = Pattern(700, 5);
             b.insert(b.end(), firmware.begin(), firmware.end());
             return WithSuffix(b, SampleSuffix());
         },
         OK, 0x1209, 0x2001, 0x2200},
        {"boot prefix with a longer suffix",
         [] {
             Bytes body = Pattern(700, 5);
             body.insert(body.end(), 4, 0xA5);  // suffix fields before the usual 16
             Suffix s = SampleSuffix();
             s.length = 20;
             return PrefixedAfterSuffix(BootPrefix(2), WithSuffix(body, s));
         },
         OK, 0x1209, 0x2001, 0x2200},
        {"boot prefix inside a suffix that claims it",
         [] {
             Suffix s = SampleSuffix();
             // bLength 32 claims the 16-byte boot prefix as suffix fields. The file is refused for
             // its CRC.
             s.length = 32;
             return PrefixedAfterSuffix(BootPrefix(0), WithSuffix({}, s));
         },
         R::Crc},
        {"boot prefix before a DfuSe image",
         [] {
             const Bytes image = DfuSeFile(OneTarget());
             // Even with a block count that fits the image without its suffix, a boot prefix
             // before a DfuSe image is refused for its CRC.
             return PrefixedAfterSuffix(BootPrefix(BootBlocks(image.size() - 16)), image);
         },
         R::Crc},
    };
    cases.insert(cases.end(), std::begin(kOthers), std::end(kOthers));
    // Names are set after the insert so the pointers refer to this call's strings.
    for (std::size_t i = 0; i < nCounted; ++i) cases[i].name = names[names.size() - nCounted + i].c_str();
    return cases;
}

// Parameterised over Case, with three instantiations below.
class ParserCases : public ::testing::TestWithParam<Case> {};

// The verdict, its reason and the suffix's fields, whole and in blocks of
// any size: the split never matters.
TEST_P(ParserCases, WholeAndInAnyBlocks) {
    const Case& c = GetParam();
    const bool valid = c.reason == OK;
    const Bytes bytes = c.make();
    dfu::CDfuFileInfo info;
    // The boolean verdict must agree with whether the table expects a reason.
    ASSERT_EQ(dfu::ParseDfuBytes(bytes.data(), bytes.size(), info), valid);
    if (valid) {
        EXPECT_EQ(info.nVendor, c.vendor);
        EXPECT_EQ(info.nProduct, c.product);
        EXPECT_EQ(info.nRelease, c.release);
        EXPECT_EQ(info.strDescription, c.description);
        // The file size is the whole input, boot prefix and suffix included.
        EXPECT_EQ(info.nFileSize, bytes.size());
    }
    dfu::CDfuReport whole;
    dfu::JudgeDfuBytes(bytes.data(), bytes.size(), whole);
    EXPECT_EQ(whole.eReason, c.reason);
    // Block sizes straddle the 16-byte suffix and the 274-byte target header, as well as single
    // bytes and blocks larger than most cases.
    for (std::size_t block : {1, 2, 3, 5, 11, 16, 17, 273, 275, 4096}) {
        dfu::CDfuParser parser;
        // The last block may be shorter than the rest.
        for (std::size_t at = 0; at < bytes.size(); at += block)
            parser.Feed(bytes.data() + at, std::min(block, bytes.size() - at));
        dfu::CDfuFileInfo split;
        ASSERT_EQ(parser.GetResult(split), valid) << "blocks of " << block;
        if (valid) {
            EXPECT_EQ(split.strDescription, info.strDescription);
            EXPECT_EQ(split.nVendor, info.nVendor);
        }
        dfu::CDfuReport report;
        parser.Judge(report);
        EXPECT_EQ(report.eReason, whole.eReason) << "blocks of " << block;
        // Every number in the report, not just the reason, must be the same however the input was
        // split.
        EXPECT_EQ(report.nOffset, whole.nOffset) << "blocks of " << block;
        EXPECT_EQ(report.nEnd, whole.nEnd) << "blocks of " << block;
        EXPECT_EQ(report.nCrcComputed, whole.nCrcComputed) << "blocks of " << block;
        EXPECT_EQ(report.nCrcStart, whole.nCrcStart) << "blocks of " << block;
    }
}

// Test names may hold only letters, digits and underscores, so every other character becomes an
// underscore: "bLength 0" becomes bLength_0.
std::string CaseName(const ::testing::TestParamInfo<Case>& i) {
    std::string s;
    for (const char* p = i.param.name; *p; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
}
INSTANTIATE_TEST_SUITE_P(Table, ParserCases, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(ImageSize, ParserCases, ::testing::ValuesIn(ImageSizeCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(BootPrefix, ParserCases, ::testing::ValuesIn(BootPrefixCases()), CaseName);

TEST(Parser, InconsistentDfuSeFailsEarlyAndStaysFailed) {
    Bytes b = DfuSeFile(Edit(OneTarget(), [](DfuSe& d) { d.targets[0].signature = "Tarxet"; }));
    dfu::CDfuParser parser;
    // 11 + 274 bytes cover the prefix and the first target's header, where the bad signature lies.
    // The parser must already report failure at that point.
    parser.Feed(b.data(), 11 + 274);
    EXPECT_TRUE(parser.HasFailed());
    // The rest of the file arrives after failure and must not revive the verdict.
    parser.Feed(b.data() + 285, b.size() - 285);
    dfu::CDfuFileInfo info;
    EXPECT_FALSE(parser.GetResult(info));
}

TEST(Parser, LargeDfuSeInMegabyteBlocks) {
    DfuSe d = OneTarget("Big");
    // A 5 MiB element, fed below in 1 MiB blocks, so sizes and offsets well past a single block
    // are walked.
    d.targets[0].elements.push_back({0x00100000, Pattern(5u << 20, 9)});
    Bytes b = DfuSeFile(d);
    dfu::CDfuParser parser;
    for (std::size_t at = 0; at < b.size(); at += 1u << 20) parser.Feed(b.data() + at, std::min<std::size_t>(1u << 20, b.size() - at));
    dfu::CDfuFileInfo info;
    ASSERT_TRUE(parser.GetResult(info));
    EXPECT_TRUE(info.bDfuSe);
    EXPECT_EQ(info.strDescription, "Big");
    // The DfuSe suffix's version field, read from the suffix at the end.
    EXPECT_EQ(info.nDfuVersion, 0x011A);
}

TEST(Crc32, UnwindUndoesUpdate) {
    Bytes data = Pattern(37, 11);
    // Lengths 0, 1, 4 and 37 take Crc32Unwind from the register after the bytes back to the start
    // value 0x12345678.
    for (std::size_t n : {0, 1, 4, 37}) {
        std::uint32_t after = BitwiseCrc(0x12345678u, data.data(), n);
        EXPECT_EQ(dfu::Crc32Unwind(after, data.data(), n), 0x12345678u) << n;
    }
}

// The numbers that go with each reason, for a file built to show them.
TEST(ParserReport, NumbersOfEachRefusal) {
    const DfuSe one = OneTarget();  // prefix 11, target header 274, elements 8 + 40 and 8 + 9
    // The first target starts at 11, its first element at 285, and the targets end at 285 + 65 =
    // 350.
    const std::uint64_t kTarget = 11, kFirst = 11 + 274, kEnd = kFirst + 65;
    struct Expect {
        const char* name;
        Bytes bytes;
        R reason;
        std::uint64_t offset, end, limit;
    };
    Bytes crc = WithSuffix(Pattern(30));
    crc[3] ^= 1;
    // The offset is where the offending part starts, the end is where it would end, and the limit
    // is what bounds it. For example, the second element lies at 285 + 48 = 333, and with size 10
    // it ends at 333 + 8 + 10 = 351, past the limit of 350.
    const Expect kExpect[] = {
        {"target overruns its image", DfuSeFile(Edit(one, [](DfuSe& d) { d.imageSizeAdjust = -1; })),
         R::TargetOverruns, kTarget, kEnd, kEnd - 1},
        {"second target's header past the image",
         DfuSeFile(Edit(one, [](DfuSe& d) { d.targetCountOverride = 2; })), R::TargetOverruns, kEnd, kEnd + 274,
         kEnd},
        {"element overruns its target",
         DfuSeFile(Edit(one, [](DfuSe& d) { d.targets[0].elements[1].sizeOverride = 10; })), R::ElementOverruns,
         kFirst + 48, kFirst + 48 + 8 + 10, kEnd},
        {"elements end short of their target",
         DfuSeFile(Edit(one, [](DfuSe& d) { d.targets[0].countOverride = 1; })), R::ElementsShort, kTarget,
         kFirst + 48, kEnd},
        {"header past the end of the file",
         DfuSeFile(Edit(one,
                        [](DfuSe& d) {
                            d.targetCountOverride = 2;
                            d.imageSizeOverride = 0x10000;
                        })),
         R::PastEnd, kEnd, kEnd + 274, kEnd + 16},
        {"targets end before the suffix",
         [&] {
             // Three bytes are counted in the image size and written, but no target covers them:
             // the targets end at 350 and the limit is 353.
             Bytes b = BuildDfuSe(Edit(one, [](DfuSe& d) { d.imageSizeAdjust = 3; }));
             b.insert(b.end(), 3, 0);
             return WithSuffix(b, DfuSeSuffix());
         }(),
         R::TargetsEnd, 0, kEnd, kEnd + 3},
        {"image size neither", DfuSeFile(Edit(one, [](DfuSe& d) { d.imageSizeAdjust = 1; })), R::ImageSize, 0, 0,
         kEnd},
        {"target signature", DfuSeFile(Edit(one, [](DfuSe& d) { d.targets[0].signature = "Tarxet"; })),
         R::TargetSignature, kTarget, 0, 0},
    };
    for (const Expect& e : kExpect) {
        dfu::CDfuReport r;
        dfu::JudgeDfuBytes(e.bytes.data(), e.bytes.size(), r);
        EXPECT_EQ(r.eReason, e.reason) << e.name;
        EXPECT_EQ(r.nOffset, e.offset) << e.name;
        EXPECT_EQ(r.nEnd, e.end) << e.name;
        EXPECT_EQ(r.nLimit, e.limit) << e.name;
        EXPECT_TRUE(r.bHasSuffix) << e.name;
        // Every refusal still reports the suffix's fields and no layout.
        EXPECT_EQ(r.info.nVendor, 0x1209) << e.name << ": the suffix's fields whatever the verdict";
        EXPECT_TRUE(r.targets.empty() && r.elements.empty()) << e.name << ": no layout for a refused file";
    }

    dfu::CDfuReport r;
    Bytes image = DfuSeFile(Edit(one, [](DfuSe& d) { d.imageSizeAdjust = 1; }));
    dfu::JudgeDfuBytes(image.data(), image.size(), r);
    // The declared image size (350 + 1) is reported even for a refused file.
    EXPECT_EQ(r.nImageSize, kEnd + 1);

    dfu::JudgeDfuBytes(crc.data(), crc.size(), r);
    EXPECT_EQ(r.eReason, R::Crc);
    EXPECT_EQ(r.nCrcStored, Le32At(crc, crc.size() - 4));
    // The stored CRC is read from the last four bytes, and the computed one is taken over
    // everything before them.
    EXPECT_EQ(r.nCrcComputed, BitwiseCrc(0xFFFFFFFFu, crc.data(), crc.size() - 4));

    Bytes version = DfuSeFile(Edit(one, [](DfuSe& d) { d.version = 7; }));
    dfu::JudgeDfuBytes(version.data(), version.size(), r);
    EXPECT_EQ(r.eReason, R::PrefixVersion);
    EXPECT_EQ(r.nPrefixVersion, 7);

    Bytes length = SuffixLength(Pattern(30), 99);
    dfu::JudgeDfuBytes(length.data(), length.size(), r);
    EXPECT_EQ(r.eReason, R::SuffixLength);
    EXPECT_EQ(r.info.nSuffixLength, 99);
    // bLength 99 exceeds the 46-byte file, and the report still gives the true size.
    EXPECT_EQ(r.nFileSize, 46u);

    // The suffix is judged before the structure: a broken DfuSe file with a
    // wrong CRC is refused for its CRC.
    Bytes both = Flip(DfuSeFile(Edit(one, [](DfuSe& d) { d.targets[0].signature = "Tarxet"; })), 300);
    dfu::JudgeDfuBytes(both.data(), both.size(), r);
    EXPECT_EQ(r.eReason, R::Crc);
}

// Where the CRC holds: after the boot prefix for a prefix put before the
// suffix, then the CRC over those bytes is the computed one; from the start
// otherwise, and a refused file's computed CRC stays the whole file's. A
// report judged again forgets the earlier start.
TEST(ParserReport, CrcStartAfterABootPrefix) {
    const Bytes suffixed = WithSuffix(Pattern(1000, 5), SampleSuffix());
    const Bytes after = PrefixedAfterSuffix(BootPrefix(2), suffixed);
    dfu::CDfuReport r;
    // The boot prefix is 16 bytes, and the computed CRC skips it as well as the four stored CRC
    // bytes, hence size - 20.
    dfu::JudgeDfuBytes(after.data(), after.size(), r);
    ASSERT_TRUE(r.IsValid());
    EXPECT_EQ(r.nCrcStart, 16u);
    EXPECT_EQ(r.nCrcStored, Le32At(after, after.size() - 4));
    EXPECT_EQ(r.nCrcComputed, BitwiseCrc(0xFFFFFFFFu, after.data() + 16, after.size() - 20));
    EXPECT_FALSE(r.info.bDfuSe);
    EXPECT_EQ(r.info.nFileSize, after.size());
    EXPECT_EQ(r.info.nVendor, 0x1209);

    // The same report is reused, and its CRC start must return to 0.
    dfu::JudgeDfuBytes(suffixed.data(), suffixed.size(), r);
    ASSERT_TRUE(r.IsValid());
    EXPECT_EQ(r.nCrcStart, 0u);

    const Bytes neither = Flip(after, 600);
    // Judging the prefixed file first leaves a start of 16 in the report. The broken file must
    // reset it and report the CRC over the whole file.
    dfu::JudgeDfuBytes(after.data(), after.size(), r);
    dfu::JudgeDfuBytes(neither.data(), neither.size(), r);
    EXPECT_EQ(r.eReason, R::Crc);
    EXPECT_EQ(r.nCrcStart, 0u);
    EXPECT_EQ(r.nCrcComputed, BitwiseCrc(0xFFFFFFFFu, neither.data(), neither.size() - 4));
}

// A valid DfuSe file's layout: each target and each element where it lies.
TEST(ParserReport, LayoutOfValidDfuSe) {
    DfuSe d;
    Target app;
    app.named = 1;
    app.name = "Application";
    app.elements = {{0x00008000, Pattern(40, 2)}, {0x00010000, Pattern(9, 3)}};
    Target boot;
    boot.alternate = 1;
    boot.named = 1;
    boot.name = "Bootloader";
    boot.elements = {{0x00000000, Pattern(7, 4)}};
    Target settings;
    settings.alternate = 2;
    settings.name = "Settings";  // stored, but not named
    d.targets = {app, boot, settings};
    // The layout counts 274 bytes per target header. The targets start at 11, 11 + 274 + 65 = 350,
    // and 350 + 274 + 15 = 639, and the element indices run 0, 2 and 3.
    const Bytes file = DfuSeFile(d);

    dfu::CDfuReport r;
    dfu::JudgeDfuBytes(file.data(), file.size(), r);
    ASSERT_TRUE(r.IsValid());
    EXPECT_TRUE(r.info.bDfuSe);
    EXPECT_EQ(r.info.strDescription, "Application, Bootloader");
    ASSERT_EQ(r.targets.size(), 3u);
    ASSERT_EQ(r.elements.size(), 3u);
    const struct {
        std::uint64_t offset;
        std::uint8_t alternate;
        bool named;
        const char* name;
        std::uint32_t first, count, size;
    } kTargets[] = {{11, 0, true, "Application", 0, 2, 65},
                    {11 + 274 + 65, 1, true, "Bootloader", 2, 1, 15},
                    {11 + 2 * 274 + 65 + 15, 2, false, "Settings", 3, 0, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.targets[i].nOffset, kTargets[i].offset) << i;
        EXPECT_EQ(r.targets[i].nAlternate, kTargets[i].alternate) << i;
        EXPECT_EQ(r.targets[i].bNamed, kTargets[i].named) << i;
        EXPECT_EQ(r.targets[i].strName, kTargets[i].name) << i;
        EXPECT_EQ(r.targets[i].nFirstElement, kTargets[i].first) << i;
        EXPECT_EQ(r.targets[i].nElements, kTargets[i].count) << i;
        EXPECT_EQ(r.targets[i].nSize, kTargets[i].size) << i;
    }
    // Each element's reported offset must point at its own data bytes inside the file.
    const Element* kElements[] = {&app.elements[0], &app.elements[1], &boot.elements[0]};
    for (std::size_t i = 0; i < 3; ++i) {
        const dfu::CDfuElement& e = r.elements[i];
        EXPECT_EQ(e.nAddress, kElements[i]->address) << i;
        ASSERT_EQ(e.nSize, kElements[i]->data.size()) << i;
        ASSERT_LE(e.nOffset + e.nSize, file.size()) << i;
        EXPECT_TRUE(std::equal(kElements[i]->data.begin(), kElements[i]->data.end(), file.begin() + e.nOffset)) << i;
    }

    // Without being asked, the parser keeps no layout.
    dfu::CDfuParser parser;
    parser.Feed(file.data(), file.size());
    dfu::CDfuReport plain;
    parser.Judge(plain);
    // JudgeDfuBytes above filled a layout, but a parser fed and judged on its own hands over none.
    // It still reports the file valid.
    parser.TakeLayout(plain);
    EXPECT_TRUE(plain.IsValid());
    EXPECT_TRUE(plain.targets.empty());
}

}  // namespace
