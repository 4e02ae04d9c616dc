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
#include <vector>

#include "engine/core/dfu_crc32.h"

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

// Why a file was refused. The file system's reasons come from the file
// reading (dfu_file.h); the others from the parser. The values are those of
// Ostrel.dll's report (ostrel_report.h) and never change.
enum class Reason : std::uint32_t {
    None = 0,
    NoPath = 1,
    PathTooLong = 2,
    CannotOpen = 3,
    NotAFile = 4,
    Offline = 5,
    TooLarge = 6,
    ReadFailed = 7,
    OutOfMemory = 8,
    TooShort = 16,         // nFileSize
    NoSuffix = 17,
    SuffixLength = 18,     // nSuffixLength, nFileSize
    Crc = 19,              // nCrcStored, nCrcComputed
    PrefixVersion = 32,    // nPrefixVersion
    TargetSignature = 33,  // nOffset
    TargetOverruns = 34,   // nOffset, nEnd, nLimit: the prefix's image size
    ElementOverruns = 35,  // nOffset, nEnd, nLimit: its target's end
    ElementsShort = 36,    // nOffset: the target; nEnd: where its elements end; nLimit: its end
    PastEnd = 37,          // nOffset, nEnd: the header awaited; nLimit: the file's size
    TargetsEnd = 38,       // nEnd: where the targets end; nLimit: where the suffix starts
    ImageSize = 39,        // nImageSize, nLimit: where the suffix starts, nFileSize
};

// One DfuSe target and one element, where they lie in the file.
struct CDfuTarget {
    std::uint64_t nOffset = 0;  // its header
    std::uint32_t nSize = 0;
    std::uint32_t nFirstElement = 0;
    std::uint32_t nElements = 0;
    std::uint8_t nAlternate = 0;
    bool bNamed = false;
    std::string strName;  // the stored bytes up to the first zero
};
struct CDfuElement {
    std::uint32_t nAddress = 0;
    std::uint32_t nSize = 0;
    std::uint64_t nOffset = 0;  // its data
};

// Everything known about a file, valid or not.
struct CDfuReport {
    Reason eReason = Reason::None;
    bool IsValid() const { return eReason == Reason::None; }
    std::uint32_t nSystemError = 0;
    std::uint32_t nAttributes = 0xFFFFFFFFu;
    std::uint64_t nFileSize = 0;
    std::uint64_t nOffset = 0, nEnd = 0, nLimit = 0;
    std::uint32_t nCrcStored = 0, nCrcComputed = 0;
    // Where the bytes that the suffix's CRC covers begin: 0, or the boot
    // prefix's length when the CRC holds only after it (a valid file then).
    std::uint32_t nCrcStart = 0;
    std::uint32_t nImageSize = 0;
    std::uint8_t nPrefixVersion = 0;
    bool bHasSuffix = false;  // the last bytes are marked "UFD": the suffix fields in info are read
    CDfuFileInfo info;        // the suffix's fields always when bHasSuffix; the rest when valid
    // A valid DfuSe file's layout, when the parser was asked to keep it (TakeLayout).
    std::vector<CDfuTarget> targets;
    std::vector<CDfuElement> elements;
};

class CDfuParser {
public:
    // The CRC is computed on the given path (one this processor supports);
    // by default the fastest.
    explicit CDfuParser(CrcPath path = BestCrcPath());
    // bKeepLayout: remember every target and element for Judge (memory
    // grows with their number; std::bad_alloc when there is none).
    CDfuParser(CrcPath path, bool bKeepLayout);

    // The next bytes of the file. The split into blocks does not matter.
    void Feed(const void* pData, std::size_t nSize);

    // True once the bytes fed so far rule the file out whatever follows, so
    // that a reader may stop early.
    bool HasFailed() const { return m_eStage == Stage::Failed; }

    // The verdict on the bytes fed so far taken as the whole file: true when
    // they form a valid DFU file, and then info is filled in.
    bool GetResult(CDfuFileInfo& info) const;

    // The same verdict with its reason and numbers and the suffix's fields.
    // The file-system fields and the layout are left as they are.
    void Judge(CDfuReport& report) const;
    // For a report that Judge found a valid DfuSe file: moves the kept layout
    // into it (once; the parser keeps none after).
    void TakeLayout(CDfuReport& report);

    std::uint64_t GetBytesFed() const { return m_nFed; }

private:
    enum class Stage { Prefix, Target, Element, Plain, Done, Failed };

    void FeedStructure(const unsigned char* p, std::size_t n);
    void FeedBootPrefix(const unsigned char* p, std::size_t n);
    bool CrcHoldsAfterBootPrefix(std::uint8_t nSuffixLength) const;
    void WalkHeaders(const unsigned char* p, std::size_t n, std::uint64_t nBase);
    void ProcessHeader();
    void ExpectTargetAt(std::uint64_t nOffset);
    void ExpectElementAt(std::uint64_t nOffset);
    void AppendTargetName(const unsigned char* pName, std::size_t nMax);
    void Fail(Reason eReason, std::uint64_t nOffset, std::uint64_t nEnd, std::uint64_t nLimit);

    static constexpr std::size_t kPrefixLength = 11;
    static constexpr std::size_t kTargetLength = 274;
    static constexpr std::size_t kElementLength = 8;
    static constexpr std::size_t kSuffixLength = 16;
    static constexpr std::size_t kBootPrefixLength = 16;
    // The boot prefix, and after it room for a DfuSe signature.
    static constexpr std::size_t kHeadLength = kBootPrefixLength + 5;

    std::uint64_t m_nFed = 0;

    CrcFunction m_pfnCrc;
    // The CRC register over every byte so far. The suffix's CRC covers all
    // but its own four bytes; those bytes, run through the register that
    // equals them, leave it at zero, so over the whole file it ends at zero
    // exactly when the stored CRC is right.
    std::uint32_t m_nCrc;
    // The same register over the bytes after a boot prefix, run only when
    // the file begins like one.
    std::uint32_t m_nCrcAfterPrefix;

    // The first bytes of the file.
    unsigned char m_abHead[kHeadLength] = {};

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
    std::uint64_t m_nTargetOffset = 0;

    // The first fault of the structure, with its numbers.
    Reason m_eFailure = Reason::None;
    std::uint64_t m_nFailOffset = 0, m_nFailEnd = 0, m_nFailLimit = 0;
    std::uint8_t m_nPrefixVersion = 0;

    bool m_bKeepLayout = false;
    std::vector<CDfuTarget> m_targets;
    std::vector<CDfuElement> m_elements;
};

// The whole file at once.
bool ParseDfuBytes(const void* pData, std::size_t nSize, CDfuFileInfo& info);
// The whole file at once, judged with its layout kept.
void JudgeDfuBytes(const void* pData, std::size_t nSize, CDfuReport& report);

}  // namespace dfu
