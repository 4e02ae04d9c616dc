/*
 * Turns a FirmwareImage into the bytes of a DFU file. A plain image keeps its bytes as they are; a
 * DfuSe image gets a prefix and one target block per ImageTarget. Both end in a 16-byte suffix
 * whose last four bytes hold the CRC of everything before them. Every multi-byte field is written
 * low byte first through Put16 and Put32, and the CRC table is built on first use and shared by
 * every call.
 */
#include "wizard/core/dfu_file.h"

#include <algorithm>
#include <array>

namespace quenwick {
namespace {

// Only the low 16 bits of n are written, low byte first.
void Put16(std::vector<uint8_t>& v, uint32_t n) {
    v.push_back(static_cast<uint8_t>(n));
    v.push_back(static_cast<uint8_t>(n >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t n) {
    Put16(v, n & 0xFFFF);
    Put16(v, n >> 16);
}

const std::array<uint32_t, 256>& CrcTable() {
    // Built once, on the first call. Each entry is byte i run through eight shift steps, so DfuCrc
    // folds in a whole byte with one lookup.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// One DfuSe target: its 274-byte header, then each element's address, size
// and bytes.
void PutTarget(std::vector<uint8_t>& out, const ImageTarget& t) {
    uint64_t nSize = 0;
    // The payload counts each element's 8-byte address and size plus its data, so elements of 100
    // and 20 bytes give 136.
    for (const ImageElement& e : t.elements) nSize += 8 + e.data.size();
    out.insert(out.end(), {'T', 'a', 'r', 'g', 'e', 't'});
    out.push_back(t.nAlternate);
    // A nonzero flag tells a reader that the name field holds a name.
    Put32(out, t.strName.empty() ? 0 : 1);
    // The name field holds 255 bytes and ends in a zero.
    std::string name = t.strName.substr(0, 254);
    // A 300-character name keeps its first 254 characters plus one zero; a short name is padded
    // with zeros to 255.
    name.resize(255, '\0');
    out.insert(out.end(), name.begin(), name.end());
    Put32(out, static_cast<uint32_t>(nSize));
    Put32(out, static_cast<uint32_t>(t.elements.size()));
    for (const ImageElement& e : t.elements) {
        Put32(out, e.nAddress);
        Put32(out, static_cast<uint32_t>(e.data.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
}

}  // namespace

uint32_t DfuCrc(const uint8_t* p, size_t n, uint32_t crc) {
    const std::array<uint32_t, 256>& table = CrcTable();
    // crc comes in and goes out, so a file can be run through in pieces by passing each result to
    // the next call.
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::vector<uint8_t> BuildDfuFile(const FirmwareImage& image) {
    std::vector<uint8_t> out;
    if (!image.bDfuSe) {
        out = image.plain;
    } else {
        // An 11-byte prefix: signature, version 1, four bytes for the image size filled in below,
        // and the target count.
        out = {'D', 'f', 'u', 'S', 'e', 1, 0, 0, 0, 0, static_cast<uint8_t>(image.targets.size())};
        for (const ImageTarget& t : image.targets) PutTarget(out, t);
        // DFUImageSize: the whole file before its suffix.
        const uint32_t nImage = static_cast<uint32_t>(out.size());
        // The size is known only after the targets are appended, so it is patched into bytes 6 to
        // 9, low byte first.
        for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<uint8_t>(nImage >> (8 * i));
    }
    Put16(out, image.nRelease);
    Put16(out, image.nProduct);
    Put16(out, image.nVendor);
    Put16(out, image.bDfuSe ? 0x011A : 0x0100);
    out.insert(out.end(), {'U', 'F', 'D', 16});
    // The CRC covers every byte before it, including the suffix's first twelve.
    Put32(out, DfuCrc(out.data(), out.size()));
    return out;
}

}  // namespace quenwick
