#include "engine/dfu_parser.h"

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

}  // namespace

CDfuParser::CDfuParser(CrcPath path) : m_nCrc(kCrcInitial) {
    m_pfnCrc = CrcFunctionFor(path);
    if (!m_pfnCrc) m_pfnCrc = &Crc32UpdateTable;
}

void CDfuParser::Feed(const void* pData, std::size_t nSize) {
    m_nCrc = m_pfnCrc(m_nCrc, pData, nSize);
    FeedStructure(static_cast<const unsigned char*>(pData), nSize);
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
            m_eStage = Stage::Failed;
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
            m_eStage = Stage::Failed;
            return;
        }
        m_nTargetEnd = nAfter + Le32(h + 266);
        if (m_nTargetEnd > m_nImageSize) {
            m_eStage = Stage::Failed;
            return;
        }
        if (Le32(h + 7) != 0) AppendTargetName(h + 11, 255);
        m_nElementsLeft = Le32(h + 270);
        ExpectElementAt(nAfter);
        return;
    }
    case Stage::Element: {
        // dwElementAddress, dwElementSize, then the data.
        std::uint64_t nElementEnd = nAfter + Le32(h + 4);
        if (nElementEnd > m_nTargetEnd) {
            m_eStage = Stage::Failed;
            return;
        }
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
        m_eStage = Stage::Failed;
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
            m_eStage = Stage::Failed;
        else
            ExpectTargetAt(m_nTargetEnd);
        return;
    }
    if (nOffset + kElementLength > m_nTargetEnd) {
        m_eStage = Stage::Failed;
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
    if (m_nFed < kSuffixLength || m_nTail != kSuffixLength) return false;
    const unsigned char* s = m_abTail;
    // bcdDevice, idProduct, idVendor, bcdDFU, ucDfuSignature "UFD", bLength, dwCRC.
    if (s[8] != 0x55 || s[9] != 0x46 || s[10] != 0x44) return false;
    const std::uint8_t nLength = s[11];
    if (nLength < kSuffixLength || nLength > m_nFed) return false;
    const std::uint32_t nCrc = Le32(s + 12);
    if (m_nCrc != 0) return false;  // the stored CRC is wrong (see m_nCrc)

    switch (m_eStage) {
    case Stage::Plain:
        break;
    case Stage::Done: {
        // Packers disagree on the image size: some count the suffix, some
        // do not. Either is fine; the targets must still end at the suffix.
        const std::uint64_t nSuffixStart = m_nFed - nLength;
        if (m_nTargetsEnd != nSuffixStart) return false;
        if (m_nImageSize != nSuffixStart && m_nImageSize != m_nFed) return false;
        break;
    }
    default:  // failed, or the walk ran past the end of the input
        return false;
    }

    info.nRelease = Le16(s);
    info.nProduct = Le16(s + 2);
    info.nVendor = Le16(s + 4);
    info.nDfuVersion = Le16(s + 6);
    info.nSuffixLength = nLength;
    info.nCrc = nCrc;
    info.nFileSize = m_nFed;
    info.bDfuSe = m_eStage == Stage::Done;
    info.strDescription = info.bDfuSe ? m_strDescription : std::string();
    return true;
}

bool ParseDfuBytes(const void* pData, std::size_t nSize, CDfuFileInfo& info) {
    CDfuParser parser;
    parser.Feed(pData, nSize);
    return parser.GetResult(info);
}

}  // namespace dfu
