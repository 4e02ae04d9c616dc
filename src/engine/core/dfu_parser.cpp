#include "engine/core/dfu_parser.h"

#include <algorithm>
#include <cstring>


namespace dfu {
namespace {

inline std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// C0, DEL and C1 are left out of names.
inline bool IsLatin1Control(unsigned char c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A boot prefix as dfu-prefix reads one: the image header that NXP's LPC boot
// ROMs take, for an image neither encrypted nor hashed. The top two bits of
// these bytes are not looked at; real files have 0xDA 0xFF, dfu-prefix
// writes 0x1A 0x3F.
inline bool IsBootPrefixMagic(const unsigned char* p) { return (p[0] & 0x3F) == 0x1A && (p[1] & 0x3F) == 0x3F; }

// The 512-byte blocks that n bytes take, the last one perhaps in part.
inline std::uint64_t Blocks(std::uint64_t n) { return n / 512 + (n % 512 != 0); }

}  // namespace

CDfuParser::CDfuParser(CrcPath path) : CDfuParser(path, false) {}

CDfuParser::CDfuParser(CrcPath path, bool bKeepLayout)
    : m_nCrc(kCrcInitial), m_nCrcAfterPrefix(kCrcInitial), m_bKeepLayout(bKeepLayout) {
    m_pfnCrc = CrcFunctionFor(path);
    if (!m_pfnCrc) m_pfnCrc = &Crc32UpdateTable;
}

void CDfuParser::Fail(Reason eReason, std::uint64_t nOffset, std::uint64_t nEnd, std::uint64_t nLimit) {
    m_eStage = Stage::Failed;
    m_eFailure = eReason;
    m_nFailOffset = nOffset;
    m_nFailEnd = nEnd;
    m_nFailLimit = nLimit;
}

void CDfuParser::Feed(const void* pData, std::size_t nSize) {
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    m_nCrc = m_pfnCrc(m_nCrc, p, nSize);
    FeedBootPrefix(p, nSize);
    FeedStructure(p, nSize);
}

// Keeps the first bytes and, when they begin like a boot prefix, runs the
// second register over the bytes after it. Runs before the block is counted.
void CDfuParser::FeedBootPrefix(const unsigned char* p, std::size_t n) {
    if (n == 0) return;
    std::size_t nSkip = 0;
    if (m_nFed < kHeadLength) {
        const std::size_t nAt = static_cast<std::size_t>(m_nFed);
        std::memcpy(m_abHead + nAt, p, std::min(n, kHeadLength - nAt));
        if (nAt < kBootPrefixLength) nSkip = std::min(n, kBootPrefixLength - nAt);
    }
    // The prefix's first two bytes always come before any byte after it.
    if (nSkip < n && IsBootPrefixMagic(m_abHead))
        m_nCrcAfterPrefix = m_pfnCrc(m_nCrcAfterPrefix, p + nSkip, n - nSkip);
}

// Whether the suffix's CRC holds over the bytes after a boot prefix that was
// put before the file once its suffix was written. The prefix's block count
// must fit the firmware after it: as dfu-prefix counts it (without the
// suffix), or with the suffix, as a tool that took the suffixed file for the
// firmware counts it. A DfuSe image after the prefix is not taken: its offsets
// would not be the file's, and no tool makes such a file.
bool CDfuParser::CrcHoldsAfterBootPrefix(std::uint8_t nSuffixLength) const {
    if (m_nCrcAfterPrefix != 0 || m_eStage != Stage::Plain) return false;
    if (m_nFed < kBootPrefixLength + nSuffixLength || !IsBootPrefixMagic(m_abHead)) return false;
    if (std::memcmp(m_abHead + kBootPrefixLength, "DfuSe", 5) == 0) return false;
    const std::uint64_t nFirmware = m_nFed - kBootPrefixLength - nSuffixLength;
    const std::uint16_t nBlocks = Le16(m_abHead + 2);
    return nBlocks == Blocks(nFirmware) || nBlocks == Blocks(nFirmware + nSuffixLength);
}

void CDfuParser::FeedStructure(const unsigned char* p, std::size_t nSize) {
    if (nSize == 0) return;
    const std::uint64_t nBase = m_nFed;
    if (nSize >= kSuffixLength) {
        std::memcpy(m_abTail, p + nSize - kSuffixLength, kSuffixLength);
        m_nTail = kSuffixLength;
    } else {
        std::size_t nKeep = std::min(m_nTail, kSuffixLength - nSize);
        std::memmove(m_abTail, m_abTail + m_nTail - nKeep, nKeep);
        std::memcpy(m_abTail + nKeep, p, nSize);
        m_nTail = nKeep + nSize;
    }
    m_nFed += nSize;
    WalkHeaders(p, nSize, nBase);
}

// Collects the awaited header bytes from this block; the bytes between headers
// (element data) are only counted.
void CDfuParser::WalkHeaders(const unsigned char* p, std::size_t n, std::uint64_t nBase) {
    const std::uint64_t nEnd = nBase + n;
    while (m_eStage == Stage::Prefix || m_eStage == Stage::Target || m_eStage == Stage::Element) {
        std::uint64_t nWant = m_nNext + m_nHeaderHave;
        if (nWant >= nEnd) return;
        std::size_t nOff = static_cast<std::size_t>(nWant - nBase);
        std::size_t nTake = std::min(m_nHeaderLength - m_nHeaderHave, n - nOff);
        std::memcpy(m_abHeader + m_nHeaderHave, p + nOff, nTake);
        m_nHeaderHave += nTake;
        if (m_nHeaderHave == m_nHeaderLength) {
            m_nHeaderHave = 0;
            ProcessHeader();
        }
    }
}

void CDfuParser::ProcessHeader() {
    const unsigned char* h = m_abHeader;
    const std::uint64_t nAfter = m_nNext + m_nHeaderLength;
    switch (m_eStage) {
    case Stage::Prefix:
        // "DfuSe", bVersion, DFUImageSize, bTargets.
        if (std::memcmp(h, "DfuSe", 5) != 0) {
            m_eStage = Stage::Plain;
            return;
        }
        if (h[5] != 0x01) {
            m_nPrefixVersion = h[5];
            Fail(Reason::PrefixVersion, 5, 0, 0);
            return;
        }
        m_nImageSize = Le32(h + 6);
        m_nTargetsLeft = h[10];
        ExpectTargetAt(nAfter);
        return;
    case Stage::Target: {
        // "Target", bAlternateSetting, bTargetNamed (4), szTargetName (255),
        // dwTargetSize, dwNbElements.
        if (std::memcmp(h, "Target", 6) != 0) {
            Fail(Reason::TargetSignature, m_nNext, 0, 0);
            return;
        }
        m_nTargetOffset = m_nNext;
        m_nTargetEnd = nAfter + Le32(h + 266);
        if (m_nTargetEnd > m_nImageSize) {
            Fail(Reason::TargetOverruns, m_nNext, m_nTargetEnd, m_nImageSize);
            return;
        }
        if (Le32(h + 7) != 0) AppendTargetName(h + 11, 255);
        m_nElementsLeft = Le32(h + 270);
        if (m_bKeepLayout) {
            CDfuTarget target;
            target.nOffset = m_nNext;
            target.nSize = Le32(h + 266);
            target.nFirstElement = static_cast<std::uint32_t>(m_elements.size());
            target.nElements = m_nElementsLeft;
            target.nAlternate = h[6];
            target.bNamed = Le32(h + 7) != 0;
            const unsigned char* pName = h + 11;
            target.strName.assign(reinterpret_cast<const char*>(pName),
                                  static_cast<std::size_t>(std::find(pName, pName + 255, 0) - pName));
            m_targets.push_back(std::move(target));
        }
        ExpectElementAt(nAfter);
        return;
    }
    case Stage::Element: {
        // dwElementAddress, dwElementSize, then the data.
        std::uint64_t nElementEnd = nAfter + Le32(h + 4);
        if (nElementEnd > m_nTargetEnd) {
            Fail(Reason::ElementOverruns, m_nNext, nElementEnd, m_nTargetEnd);
            return;
        }
        if (m_bKeepLayout) m_elements.push_back(CDfuElement{Le32(h), Le32(h + 4), nAfter});
        --m_nElementsLeft;
        ExpectElementAt(nElementEnd);
        return;
    }
    default:
        return;
    }
}

// Every header must lie inside the image that the prefix announces. Where
// the targets end is checked against the suffix once the input is whole.
void CDfuParser::ExpectTargetAt(std::uint64_t nOffset) {
    if (m_nTargetsLeft == 0) {
        m_nTargetsEnd = nOffset;
        m_eStage = Stage::Done;
        return;
    }
    if (nOffset + kTargetLength > m_nImageSize) {
        Fail(Reason::TargetOverruns, nOffset, nOffset + kTargetLength, m_nImageSize);
        return;
    }
    --m_nTargetsLeft;
    m_eStage = Stage::Target;
    m_nNext = nOffset;
    m_nHeaderLength = kTargetLength;
}

// A target's elements must fill it exactly.
void CDfuParser::ExpectElementAt(std::uint64_t nOffset) {
    if (m_nElementsLeft == 0) {
        if (nOffset != m_nTargetEnd)
            Fail(Reason::ElementsShort, m_nTargetOffset, nOffset, m_nTargetEnd);
        else
            ExpectTargetAt(m_nTargetEnd);
        return;
    }
    if (nOffset + kElementLength > m_nTargetEnd) {
        Fail(Reason::ElementOverruns, nOffset, nOffset + kElementLength, m_nTargetEnd);
        return;
    }
    m_eStage = Stage::Element;
    m_nNext = nOffset;
    m_nHeaderLength = kElementLength;
}

void CDfuParser::AppendTargetName(const unsigned char* pName, std::size_t nMax) {
    std::string strName;
    for (std::size_t i = 0; i < nMax && pName[i] != 0; ++i)
        if (!IsLatin1Control(pName[i])) strName += static_cast<char>(pName[i]);
    // A name made only of control characters says nothing: no empty entry.
    if (strName.empty()) return;
    if (!m_strDescription.empty()) m_strDescription += ", ";
    m_strDescription += strName;
}

bool CDfuParser::GetResult(CDfuFileInfo& info) const {
    CDfuReport report;
    Judge(report);
    if (!report.IsValid()) return false;
    info = std::move(report.info);
    return true;
}

void CDfuParser::Judge(CDfuReport& report) const {
    // The suffix first: without a sound one the bytes are no DFU file at all,
    // whatever their structure.
    report.nFileSize = m_nFed;
    report.nCrcStart = 0;
    report.info = CDfuFileInfo();
    report.targets.clear();
    report.elements.clear();
    if (m_nFed < kSuffixLength || m_nTail != kSuffixLength) {
        report.eReason = Reason::TooShort;
        return;
    }
    const unsigned char* s = m_abTail;
    // bcdDevice, idProduct, idVendor, bcdDFU, ucDfuSignature "UFD", bLength, dwCRC.
    if (s[8] != 0x55 || s[9] != 0x46 || s[10] != 0x44) {
        report.eReason = Reason::NoSuffix;
        return;
    }
    report.bHasSuffix = true;
    CDfuFileInfo& info = report.info;
    info.nRelease = Le16(s);
    info.nProduct = Le16(s + 2);
    info.nVendor = Le16(s + 4);
    info.nDfuVersion = Le16(s + 6);
    info.nSuffixLength = s[11];
    info.nCrc = Le32(s + 12);
    info.nFileSize = m_nFed;
    report.nCrcStored = info.nCrc;
    // The register ends at zero exactly when the stored CRC is right (see
    // m_nCrc); run back over the stored bytes for the one they should hold.
    report.nCrcComputed = m_nCrc == 0 ? info.nCrc : Crc32Unwind(m_nCrc, s + 12, 4);
    const std::uint8_t nLength = s[11];
    if (nLength < kSuffixLength || nLength > m_nFed) {
        report.eReason = Reason::SuffixLength;
        return;
    }
    if (m_nCrc != 0) {
        if (!CrcHoldsAfterBootPrefix(nLength)) {
            report.eReason = Reason::Crc;
            return;
        }
        // Valid after all: the CRC is right over the bytes that it covers.
        report.nCrcStart = kBootPrefixLength;
        report.nCrcComputed = info.nCrc;
    }

    report.nImageSize = static_cast<std::uint32_t>(m_nImageSize);
    report.nPrefixVersion = m_nPrefixVersion;
    const std::uint64_t nSuffixStart = m_nFed - nLength;
    switch (m_eStage) {
    case Stage::Plain:
        break;
    case Stage::Done:
        // Packers disagree on the image size: some count the suffix, some
        // do not. Either is fine; the targets must still end at the suffix.
        if (m_nTargetsEnd != nSuffixStart) {
            report.eReason = Reason::TargetsEnd;
            report.nEnd = m_nTargetsEnd;
            report.nLimit = nSuffixStart;
            return;
        }
        if (m_nImageSize != nSuffixStart && m_nImageSize != m_nFed) {
            report.eReason = Reason::ImageSize;
            report.nLimit = nSuffixStart;
            return;
        }
        break;
    case Stage::Failed:
        report.eReason = m_eFailure;
        report.nOffset = m_nFailOffset;
        report.nEnd = m_nFailEnd;
        report.nLimit = m_nFailLimit;
        return;
    default:
        // The walk awaits a header that the input does not hold.
        report.eReason = Reason::PastEnd;
        report.nOffset = m_nNext;
        report.nEnd = m_nNext + m_nHeaderLength;
        report.nLimit = m_nFed;
        return;
    }

    report.eReason = Reason::None;
    info.bDfuSe = m_eStage == Stage::Done;
    if (info.bDfuSe) info.strDescription = m_strDescription;
}

void CDfuParser::TakeLayout(CDfuReport& report) {
    if (!report.IsValid() || !report.info.bDfuSe) return;
    report.targets = std::move(m_targets);
    report.elements = std::move(m_elements);
}

bool ParseDfuBytes(const void* pData, std::size_t nSize, CDfuFileInfo& info) {
    CDfuParser parser;
    parser.Feed(pData, nSize);
    return parser.GetResult(info);
}

void JudgeDfuBytes(const void* pData, std::size_t nSize, CDfuReport& report) {
    CDfuParser parser(BestCrcPath(), true);
    parser.Feed(pData, nSize);
    parser.Judge(report);
    parser.TakeLayout(report);
}

}  // namespace dfu
