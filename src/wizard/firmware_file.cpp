/*
 * Reads a firmware file into a FirmwareImage after the external engine has judged it, and turns
 * the engine's refusals into sentences. LoadFirmware opens the file for reading first, then asks
 * the engine for a report by path. Only on a valid verdict does it read the bytes through its own
 * handle, checking the size against the report. A plain file becomes its bytes less the DFU
 * suffix; a DfuSe file is split into targets and elements at the offsets the report gives. Once
 * the engine has filled the report, ReportOwner frees it on every return.
 */
#include "wizard/firmware_file.h"

#include <windows.h>

#include <cstdio>

#include "base/own.h"
#include "engine/ostrel_report.h"
#include "wizard/system_text.h"

namespace quenwick {
namespace {

std::wstring Number(uint64_t n) { return std::to_wstring(n); }
std::wstring Hex(uint32_t n) {
    wchar_t s[16];
    // Eight hex digits after 0x: 0x1A2B gives "0x00001A2B", 10 characters plus the terminator,
    // within the 16.
    swprintf(s, 16, L"0x%08X", n);
    return s;
}

// A report freed on every way out.
struct ReportOwner {
    OstrelFileReport report = {};
    // Set only after the engine says it filled the report, so a report it never wrote is never
    // freed.
    bool bFilled = false;
    ~ReportOwner() {
        if (bFilled) OstrelFreeFileReport(&report);
    }
};

}  // namespace

// One sentence per engine reason, using only the report fields that reason carries. An unknown
// reason is given with its number.
std::wstring DescribeRefusal(const OstrelFileReport& r) {
    switch (r.nReason) {
    case OSTREL_REASON_NO_PATH: return L"No file was named.";
    case OSTREL_REASON_PATH_TOO_LONG: return L"The file's path is too long.";
    case OSTREL_REASON_CANNOT_OPEN: return L"The file cannot be opened: " + SystemText(r.nSystemError) + L".";
    case OSTREL_REASON_NOT_A_FILE: return L"The name is not a file's (a folder or a device).";
    case OSTREL_REASON_OFFLINE: return L"The file is offline (stored elsewhere) and was not opened.";
    case OSTREL_REASON_TOO_LARGE:
        return L"The file is " + Number(r.nFileSize) + L" bytes long; no device takes more than " + Number(r.nLimit) +
               L" bytes.";
    case OSTREL_REASON_READ_FAILED:
        return L"The file could not be read after " + Number(r.nOffset) + L" bytes: " + SystemText(r.nSystemError) + L".";
    case OSTREL_REASON_OUT_OF_MEMORY: return L"There was not enough memory to read the file.";
    case OSTREL_REASON_TOO_SHORT:
        return L"The file is " + Number(r.nFileSize) + L" bytes long, too short for a DFU suffix (16 bytes).";
    case OSTREL_REASON_NO_SUFFIX: return L"The file has no DFU suffix: its last bytes are not marked \"UFD\".";
    case OSTREL_REASON_SUFFIX_LENGTH:
        return L"The DFU suffix gives its length as " + Number(r.nSuffixLength) + L" bytes, which cannot be.";
    case OSTREL_REASON_CRC:
        return L"The file is damaged: its DFU suffix holds the CRC " + Hex(r.nCrcStored) + L", its bytes give " +
               Hex(r.nCrcComputed) + L".";
    case OSTREL_REASON_PREFIX_VERSION:
        return L"The DfuSe prefix has version " + Number(r.nPrefixVersion) + L"; only version 1 is known.";
    case OSTREL_REASON_TARGET_SIGNATURE:
        return L"The DfuSe image has no \"Target\" header at offset " + Number(r.nOffset) + L".";
    case OSTREL_REASON_TARGET_OVERRUNS:
        return L"The DfuSe target at offset " + Number(r.nOffset) + L" ends at " + Number(r.nEnd) +
               L", past the image's end at " + Number(r.nLimit) + L".";
    case OSTREL_REASON_ELEMENT_OVERRUNS:
        return L"The DfuSe element at offset " + Number(r.nOffset) + L" ends at " + Number(r.nEnd) +
               L", past its target's end at " + Number(r.nLimit) + L".";
    case OSTREL_REASON_ELEMENTS_SHORT:
        return L"A DfuSe target's elements end at offset " + Number(r.nEnd) + L", before the target's end at " +
               Number(r.nLimit) + L".";
    case OSTREL_REASON_PAST_END:
        return L"A DfuSe header expected at offset " + Number(r.nOffset) + L" lies past the end of the file.";
    case OSTREL_REASON_TARGETS_END:
        return L"The DfuSe targets end at offset " + Number(r.nEnd) + L", not where the suffix starts (" +
               Number(r.nLimit) + L").";
    case OSTREL_REASON_IMAGE_SIZE:
        return L"The DfuSe prefix gives the image's size as " + Number(r.nImageSize) + L" bytes, which cannot be.";
    default: return L"The engine refused the file (reason " + Number(r.nReason) + L").";
    }
}

Outcome LoadFirmware(const std::wstring& strPath, FirmwareImage& image, std::wstring& strError, FileFacts* pFacts) {
    // Reset first, so a refusal never leaves parts of an earlier image behind.
    image = FirmwareImage();
    // Held open without write sharing while the engine judges it and it is
    // read here, so the bytes downloaded are the bytes judged.
    UniqueHandle file(CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    // The open error is kept rather than reported at once: the engine's verdict comes first, so a
    // file that fails its checks is described by the engine's reason.
    DWORD nOpenError = file ? 0 : GetLastError();

    ReportOwner owner;
    owner.report.cbSize = sizeof owner.report;
    // Any answer but the filled one means there is no report to read or free.
    if (OstrelReadFileReport(strPath.c_str(), &owner.report) != OSTREL_REPORT_FILLED) {
        strError = L"The engine Ostrel.dll could not report on the file.";
        return Outcome::Refused;
    }
    owner.bFilled = true;
    const OstrelFileReport& r = owner.report;
    if (r.nVerdict != OSTREL_VERDICT_VALID) {
        strError = DescribeRefusal(r);
        return Outcome::Refused;
    }
    if (!file) {
        strError = L"The file cannot be opened: " + SystemText(nOpenError) + L".";
        return Outcome::Refused;
    }
    LARGE_INTEGER size = {};
    // The size seen through the handle must equal the size the engine judged and stay under its
    // limit, and the suffix must fit in the file. Otherwise the bytes read here could differ from
    // the bytes judged, or the suffix subtraction below could run past the start.
    if (!GetFileSizeEx(file.get(), &size) || uint64_t(size.QuadPart) != r.nFileSize || r.nFileSize > OSTREL_MAX_FILE_SIZE ||
        r.nSuffixLength > r.nFileSize) {
        strError = L"The file changed while it was read.";
        return Outcome::Refused;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(r.nFileSize));
    for (size_t nDone = 0; nDone < bytes.size();) {
        // Reads at most 1 MiB at a time because ReadFile takes a DWORD count. A read of zero bytes
        // before the end means the file is shorter than judged and ends the load.
        DWORD nChunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - nDone, 1u << 20)), nRead = 0;
        if (!ReadFile(file.get(), bytes.data() + nDone, nChunk, &nRead, nullptr) || nRead == 0) {
            strError = L"The file could not be read: " + SystemText(GetLastError()) + L".";
            return Outcome::Refused;
        }
        nDone += nRead;
    }

    // The facts are filled only once the whole file has been read, so a refusal leaves the
    // caller's facts untouched.
    if (pFacts) {
        pFacts->bKnown = true;
        pFacts->nFileSize = r.nFileSize;
        pFacts->nVendor = r.nVendor;
        pFacts->nProduct = r.nProduct;
        pFacts->nRelease = r.nRelease;
        pFacts->strDescription = r.pszDescription ? r.pszDescription : L"";
    }
    image.nVendor = r.nVendor;
    image.nProduct = r.nProduct;
    image.nRelease = r.nRelease;
    image.bDfuSe = r.bDfuSe != 0;
    if (!image.bDfuSe) {
        // A plain image is the file without its suffix: a 1,040-byte file with a 16-byte suffix
        // gives 1,024 bytes.
        image.plain.assign(bytes.begin(), bytes.end() - r.nSuffixLength);
        return Outcome::Done;
    }
    for (uint32_t t = 0; t < r.nTargets; ++t) {
        const OstrelTarget& target = r.pTargets[t];
        ImageTarget out;
        out.nAlternate = target.nAlternate;
        // strnlen bounds the name by the field's size, so a name that fills the field with no
        // terminator is still read whole.
        out.strName.assign(target.szName, strnlen(target.szName, sizeof target.szName));
        for (uint32_t e = 0; e < target.nElements; ++e) {
            // The index is widened to 64 bits so nFirstElement plus e cannot wrap. An index past
            // the report's elements ends that target's elements.
            uint64_t nIndex = uint64_t(target.nFirstElement) + e;
            if (nIndex >= r.nElements) break;
            const OstrelElement& element = r.pElements[nIndex];
            // Offset is checked first, then size against what is left, so offset plus size never
            // overflows. Offset 100 and size 50 in a 120-byte file fail, since 50 > 20.
            if (element.nOffset > bytes.size() || element.nSize > bytes.size() - element.nOffset) {
                strError = L"The engine's layout of the file does not match its bytes.";
                return Outcome::Refused;
            }
            ImageElement el;
            el.nAddress = element.nAddress;
            el.data.assign(bytes.begin() + static_cast<ptrdiff_t>(element.nOffset),
                           bytes.begin() + static_cast<ptrdiff_t>(element.nOffset + element.nSize));
            out.elements.push_back(std::move(el));
        }
        image.targets.push_back(std::move(out));
    }
    return Outcome::Done;
}

}  // namespace quenwick
