/*
 * Loads a DFU file into a FirmwareImage, but only once the Ostrel engine has judged it valid. The
 * file is opened with read sharing only, and the engine reports on that same handle. When the open
 * fails, the engine reports on the path instead, so a refusal still carries the engine's reason.
 * After checking that the handle's size matches the report, the whole file is read in chunks. It
 * becomes either a plain image (the bytes less the suffix) or a DfuSe image of targets, each
 * holding copies of its elements' bytes. ReportOwner frees the report on every return, and
 * DescribeRefusal gives the engine's reason as a sentence.
 */
#include "wizard/shared/firmware_file.h"

#include <windows.h>

#include <cstdio>
#include <cwctype>

#include "base/own.h"
#include "engine/ostrel_report.h"
#include "engine/report_words.h"
#include "wizard/shared/system_text.h"

namespace quenwick {
namespace {

std::wstring Number(uint64_t n) { return std::to_wstring(n); }

// A report freed on every way out.
struct ReportOwner {
    OstrelFileReport report = {};
    // Set only once the engine answered OSTREL_REPORT_FILLED, so a report the engine never filled
    // is never freed.
    bool bFilled = false;
    ~ReportOwner() {
        if (bFilled) OstrelFreeFileReport(&report);
    }
};

}  // namespace

// Looks up the words for the reason number; a number it has no words for gives a sentence with the
// bare number instead.
std::wstring DescribeRefusal(const OstrelFileReport& r) {
    const OstrelReasonWords* pWords = FindReasonWords(r.nReason);
    if (!pWords) return L"The engine refused the file (reason " + Number(r.nReason) + L").";  // a later engine's
    // The shared words are a clause: here it is a sentence of its own.
    std::wstring sentence = pWords->pfnWhat(r) + L".";
    // The appended full stop means the string is never empty here, so indexing the first character
    // is in range.
    sentence[0] = static_cast<wchar_t>(std::towupper(sentence[0]));
    return sentence;
}

Outcome LoadFirmware(const std::wstring& strPath, FirmwareImage& image, std::wstring& strError, FileFacts* pFacts) {
    // Reset first, so a refusal leaves an empty image rather than a previous file's contents.
    image = FirmwareImage();
    // Held open without write sharing while the engine judges it and it is
    // read here, so the bytes downloaded are the bytes judged.
    UniqueHandle file(CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    // Taken at once, since the engine's calls below may overwrite the thread's last error before
    // it is reported.
    DWORD nOpenError = file ? 0 : GetLastError();

    // The engine judges the very handle read below (by the path only when it
    // would not open: then the engine's reason says why).
    ReportOwner owner;
    // The engine is told the size of the structure it is to fill.
    owner.report.cbSize = sizeof owner.report;
    int nReport = file ? OstrelReadOpenFileReport(file.get(), 0, &owner.report)
                       : OstrelReadFileReport(strPath.c_str(), &owner.report);
    if (nReport != OSTREL_REPORT_FILLED) {
        strError = L"The engine Ostrel.dll could not report on the file.";
        return Outcome::Refused;
    }
    owner.bFilled = true;
    const OstrelFileReport& r = owner.report;
    // The verdict is checked before the failed open, so an unopened file the engine also refuses
    // gets the engine's reason; only a file it accepts but that would not open gets the system's
    // text.
    if (r.nVerdict != OSTREL_VERDICT_VALID) {
        strError = DescribeRefusal(r);
        return Outcome::Refused;
    }
    if (!file) {
        strError = L"The file cannot be opened: " + SystemText(nOpenError) + L".";
        return Outcome::Refused;
    }
    LARGE_INTEGER size = {}, start = {};
    // The engine read through this handle, so its position is rewound to the start. The size is
    // then checked against the report, and capped before it is allocated. The suffix must fit
    // inside the file, so the plain image's subtraction below stays in range.
    if (!GetFileSizeEx(file.get(), &size) || !SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) || uint64_t(size.QuadPart) != r.nFileSize || r.nFileSize > OSTREL_MAX_FILE_SIZE ||
        r.nSuffixLength > r.nFileSize) {
        strError = L"The file changed while it was read.";
        return Outcome::Refused;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(r.nFileSize));
    for (size_t nDone = 0; nDone < bytes.size();) {
        // Chunks of at most 1,048,576 bytes, each fitting a DWORD; a read of zero bytes before the
        // end counts as a failure, so the loop cannot spin.
        DWORD nChunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - nDone, 1u << 20)), nRead = 0;
        if (!ReadFile(file.get(), bytes.data() + nDone, nChunk, &nRead, nullptr) || nRead == 0) {
            strError = L"The file could not be read: " + SystemText(GetLastError()) + L".";
            return Outcome::Refused;
        }
        nDone += nRead;
    }

    if (pFacts) {
        pFacts->bKnown = true;
        pFacts->nFileSize = r.nFileSize;
        pFacts->nVendor = r.nVendor;
        pFacts->nProduct = r.nProduct;
        pFacts->nRelease = r.nRelease;
        pFacts->nCrc = r.nCrcStored;
        pFacts->strDescription = r.pszDescription ? r.pszDescription : L"";
    }
    image.nVendor = r.nVendor;
    image.nProduct = r.nProduct;
    image.nRelease = r.nRelease;
    image.bDfuSe = r.bDfuSe != 0;
    if (!image.bDfuSe) {
        // For example, a 10,016-byte file with a 16-byte suffix gives 10,000 bytes of firmware.
        image.plain.assign(bytes.begin(), bytes.end() - r.nSuffixLength);
        return Outcome::Done;
    }
    for (uint32_t t = 0; t < r.nTargets; ++t) {
        const OstrelTarget& target = r.pTargets[t];
        ImageTarget out;
        out.nAlternate = target.nAlternate;
        // The name array need not end in a terminator; strnlen stops at its size.
        out.strName.assign(target.szName, strnlen(target.szName, sizeof target.szName));
        for (uint32_t e = 0; e < target.nElements; ++e) {
            // Widened so that nFirstElement plus e cannot wrap; elements the target lists beyond
            // the report's count are dropped.
            uint64_t nIndex = uint64_t(target.nFirstElement) + e;
            if (nIndex >= r.nElements) break;
            const OstrelElement& element = r.pElements[nIndex];
            // Written so that nothing can overflow: offset 90, size 20 in a 100-byte file fails
            // because 20 exceeds 100 minus 90.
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
