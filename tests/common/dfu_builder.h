// Builds DFU files byte by byte for the tests, with a CRC of its own (bitwise,
// independent of the engine's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dfutest {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t BitwiseCrc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// The CRC register after n zero bytes, without feeding them: the register
// times x^(8n) modulo the polynomial, in the reflected representation (bit 31
// is x^0). For the suffix of a file that is mostly a hole.
inline std::uint32_t CrcMulMod(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
        if (a & (0x80000000u >> i)) r ^= b;
        b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return r;
}
inline std::uint32_t CrcAfterZeros(std::uint32_t crc, std::uint64_t n) {
    std::uint32_t power = 0x80000000u, base = 0x40000000u;  // x^0, x^1
    for (std::uint64_t e = 8 * n; e; e >>= 1) {
        if (e & 1) power = CrcMulMod(power, base);
        base = CrcMulMod(base, base);
    }
    return CrcMulMod(crc, power);
}

inline void Put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

struct Suffix {
    std::uint16_t release = 0xFFFF, product = 0xFFFF, vendor = 0xFFFF, dfu = 0x0100;
    std::uint8_t length = 16;
};

// The 16 suffix bytes for a file whose CRC register before them is crc.
inline Bytes SuffixBytes(std::uint32_t crc, const Suffix& s) {
    Bytes t;
    t.reserve(16);
    Put16(t, s.release);
    Put16(t, s.product);
    Put16(t, s.vendor);
    Put16(t, s.dfu);
    t.insert(t.end(), {0x55, 0x46, 0x44, s.length});
    crc = BitwiseCrc(crc, t.data(), t.size());
    Put32(t, crc);
    return t;
}

inline Bytes WithSuffix(Bytes body, const Suffix& s = {}) {
    Bytes t = SuffixBytes(BitwiseCrc(0xFFFFFFFFu, body.data(), body.size()), s);
    body.insert(body.end(), t.begin(), t.end());
    return body;
}

// A 16-byte boot prefix (the image header of NXP's LPC boot ROMs) as
// dfu-prefix -L writes it: 0x1A 0x3F, the count of 512-byte blocks, eight
// zeros, four 0xFF. Real images have 0xDA 0xFF and other filler.
inline Bytes BootPrefix(std::uint32_t blocks, std::uint8_t b0 = 0x1A, std::uint8_t b1 = 0x3F) {
    Bytes p = {b0, b1};
    Put16(p, blocks);
    p.insert(p.end(), 8, 0x00);
    p.insert(p.end(), 4, 0xFF);
    return p;
}
// The 512-byte blocks that n bytes take, as dfu-prefix counts them.
inline std::uint32_t BootBlocks(std::size_t n) { return static_cast<std::uint32_t>((n + 511) / 512); }
// The prefix put before a file whose suffix was already written: the suffix's
// CRC then covers the bytes after the prefix only.
inline Bytes PrefixedAfterSuffix(const Bytes& prefix, const Bytes& file) {
    Bytes out = prefix;
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

struct Element {
    std::uint32_t address = 0x00008000;
    Bytes data;
    std::int64_t sizeOverride = -1;
};

struct Target {
    std::uint32_t named = 0;
    std::string name;  // raw bytes; padded with zeros (or cut) to 255
    std::vector<Element> elements;
    std::uint8_t alternate = 0;
    std::int64_t sizeOverride = -1, countOverride = -1;
    const char* signature = "Target";
};

struct DfuSe {
    std::vector<Target> targets;
    std::uint8_t version = 1;
    std::int64_t imageSizeOverride = -1;  // else the built image's own size
    std::int64_t imageSizeAdjust = 0;     // added to the built size
    int targetCountOverride = -1;
};

// Prefix, targets and elements (no suffix).
inline Bytes BuildDfuSe(const DfuSe& d) {
    Bytes body;
    for (const Target& t : d.targets) {
        Bytes elems;
        for (const Element& e : t.elements) {
            Put32(elems, e.address);
            Put32(elems, e.sizeOverride >= 0 ? static_cast<std::uint32_t>(e.sizeOverride)
                                             : static_cast<std::uint32_t>(e.data.size()));
            elems.insert(elems.end(), e.data.begin(), e.data.end());
        }
        body.insert(body.end(), t.signature, t.signature + 6);
        body.push_back(t.alternate);
        Put32(body, t.named);
        std::string name = t.name;
        name.resize(255, '\0');
        body.insert(body.end(), name.begin(), name.end());
        Put32(body, t.sizeOverride >= 0 ? static_cast<std::uint32_t>(t.sizeOverride)
                                        : static_cast<std::uint32_t>(elems.size()));
        Put32(body, t.countOverride >= 0 ? static_cast<std::uint32_t>(t.countOverride)
                                         : static_cast<std::uint32_t>(t.elements.size()));
        body.insert(body.end(), elems.begin(), elems.end());
    }
    Bytes out = {'D', 'f', 'u', 'S', 'e', d.version};
    std::int64_t image = static_cast<std::int64_t>(body.size()) + 11 + d.imageSizeAdjust;
    Put32(out, static_cast<std::uint32_t>(d.imageSizeOverride >= 0 ? d.imageSizeOverride : image));
    out.push_back(static_cast<std::uint8_t>(d.targetCountOverride >= 0 ? d.targetCountOverride : d.targets.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes Pattern(std::size_t n, std::uint32_t seed = 1) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<std::uint8_t>(seed >> 16);
    }
    return b;
}

inline Suffix DfuSeSuffix() {
    Suffix s;
    s.vendor = 0x1209;
    s.product = 0x2002;
    s.release = 0x0200;
    s.dfu = 0x011A;
    return s;
}

}  // namespace dfutest
