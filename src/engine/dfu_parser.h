// The DFU file parser: plain C++ over bytes, no platform calls, so that it
// builds natively as well (for fuzzing) as for Windows.
//
// A file is fed in order, in blocks of any size; memory stays bounded whatever
// the file's size. The file is valid when its last 16 bytes are a DFU suffix
// (USB DFU 1.1) whose CRC matches, and, when it begins with a DfuSe prefix,
// that prefix, its targets and their elements exactly fill the bytes before
// the suffix, and the prefix's image size counts either those bytes or the
// whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/dfu_crc32.h"

namespace dfu {

// What a valid file says about itself.
struct CDfuFileInfo {
    std::uint16_t nRelease = 0xFFFF;  // bcdDevice: the release number
    std::uint16_t nProduct = 0xFFFF;  // idProduct
    std::uint16_t nVendor = 0xFFFF;   // idVendor
    std::uint16_t nDfuVersion = 0;    // bcdDFU
    std::uint8_t nSuffixLength = 0;   // bLength
    std::uint32_t nCrc = 0;           // dwCRC
    std::uint64_t nFileSize = 0;
    bool bDfuSe = false;              // began with a DfuSe prefix
    // The names of the named DfuSe targets in file order, joined by ", ";
    // Latin-1, one byte per character, control characters left out. Empty for
    // files without a prefix.
    std::string strDescription;
};

class CDfuParser {
public:
    // The CRC is computed on the given path (one this processor supports);
    // by default the fastest.
    explicit CDfuParser(CrcPath path = BestCrcPath());

    // The next bytes of the file. The split into blocks does not matter.
    void Feed(const void* pData, std::size_t nSize);

    // True once the bytes fed so far rule the file out whatever follows, so
    // that a reader may stop early.
    bool HasFailed() const { return m_eStage == Stage::Failed; }

    // The verdict on the bytes fed so far taken as the whole file: true when
    // they form a valid DFU file, and then info is filled in.
    bool GetResult(CDfuFileInfo& info) const;

    std::uint64_t GetBytesFed() const { return m_nFed; }

private:
    enum class Stage { Prefix, Target, Element, Plain, Done, Failed };

    void FeedStructure(const unsigned char* p, std::size_t n);
    void WalkHeaders(const unsigned char* p, std::size_t n, std::uint64_t nBase);
    void ProcessHeader();
    void ExpectTargetAt(std::uint64_t nOffset);
    void ExpectElementAt(std::uint64_t nOffset);
    void AppendTargetName(const unsigned char* pName, std::size_t nMax);

    static constexpr std::size_t kPrefixLength = 11;
    static constexpr std::size_t kTargetLength = 274;
    static constexpr std::size_t kElementLength = 8;
    static constexpr std::size_t kSuffixLength = 16;

    std::uint64_t m_nFed = 0;

    CrcFunction m_pfnCrc;
    // The CRC register over every byte so far. The suffix's CRC covers all
    // but its own four bytes; those bytes, run through the register that
    // equals them, leave it at zero, so over the whole file it ends at zero
    // exactly when the stored CRC is right.
    std::uint32_t m_nCrc;

    // The newest 16 bytes: the suffix once the input ends.
    unsigned char m_abTail[kSuffixLength] = {};
    std::size_t m_nTail = 0;

    // The DfuSe walk: the header awaited next, at m_nNext, being collected.
    Stage m_eStage = Stage::Prefix;
    std::uint64_t m_nNext = 0;
    std::size_t m_nHeaderLength = kPrefixLength;
    std::size_t m_nHeaderHave = 0;
    unsigned char m_abHeader[kTargetLength] = {};
    std::uint64_t m_nImageSize = 0;
    std::uint64_t m_nTargetsEnd = 0;  // where the last target ended
    unsigned m_nTargetsLeft = 0;
    std::uint64_t m_nTargetEnd = 0;
    std::uint32_t m_nElementsLeft = 0;
    std::string m_strDescription;
};

// The whole file at once.
bool ParseDfuBytes(const void* pData, std::size_t nSize, CDfuFileInfo& info);

}  // namespace dfu
