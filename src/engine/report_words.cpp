/*
 * Turns a refused file's report into words a person can read. Each row of one fixed table pairs an
 * OSTREL_REASON_* value with a function that builds a sentence from the report's numbers for that
 * reason, and with a short piece of advice. A caller either walks every row through
 * OstrelReasonRows or looks one reason up with FindReasonWords. The report is only read, never
 * changed.
 */
#include "engine/report_words.h"

#include "base/text.h"

namespace {

// Decimal digits of any report number. Narrower fields such as the uint8_t suffix length widen to
// uint64_t here, so they print as digits and not as a character.
std::wstring Number(std::uint64_t n) { return std::to_wstring(n); }

// The DfuSe rule that every structural refusal breaks, then where this file breaks it.
std::wstring DfuSe(const std::wstring& where) {
    return L"the file's DfuSe prefix does not match its contents: the prefix, its targets and their elements must "
           L"fill the bytes before the suffix exactly; here " + where;
}

// Advice shared by the suffix and size refusals, which mean the file is not a DFU file at all.
constexpr wchar_t kChooseAnother[] = L"Choose a DFU firmware file.";
// Advice shared by all eight DfuSe prefix refusals, where the file has a suffix but a broken
// layout.
constexpr wchar_t kMakeAgain[] = L"Make the file again with a DfuSe tool.";

// Twenty rows, one per refusal reason. OSTREL_REASON_NONE has no row, because a valid file has
// nothing to explain. Each lambda reads only the report fields that the reason's comment in
// ostrel_report.h assigns to it.
const OstrelReasonWords kRows[] = {
    {OSTREL_REASON_NO_PATH, [](const OstrelFileReport&) -> std::wstring { return L"no file was named"; },
     L"Name a .dfu file."},
    {OSTREL_REASON_PATH_TOO_LONG,
     [](const OstrelFileReport&) -> std::wstring {
         // 260 is MAX_PATH, the limit behind OSTREL_REASON_PATH_TOO_LONG.
         return L"the file's path is too long: the engine takes paths of fewer than 260 characters";
     },
     L"Move the file to a folder with a shorter path."},
    {OSTREL_REASON_CANNOT_OPEN,
     [](const OstrelFileReport& r) { return L"the file cannot be opened: " + SystemText(r.nSystemError); },
     L"Check the file."},
    {OSTREL_REASON_NOT_A_FILE,
     [](const OstrelFileReport&) -> std::wstring {
         return L"the name is not a regular file's (it is a folder, a device or a pipe)";
     },
     L"Name a .dfu file."},
    {OSTREL_REASON_OFFLINE,
     [](const OstrelFileReport&) -> std::wstring {
         return L"the file's contents are not on this computer (it is marked offline or online-only), and the "
                L"engine does not fetch them";
     },
     L"Make the file available on this computer, then try again."},
    {OSTREL_REASON_TOO_LARGE,
     [](const OstrelFileReport& r) {
         // The shift turns bytes into whole MiB and drops any remainder. For the engine's limit,
         // 268435456 >> 20 = 256.
         return L"the file is " + Number(r.nFileSize) + L" bytes long, larger than any firmware image (at most " +
                Number(r.nLimit) + L" bytes, " + Number(r.nLimit >> 20) + L" MiB), so it is not read";
     },
     kChooseAnother},
    {OSTREL_REASON_READ_FAILED,
     [](const OstrelFileReport& r) {
         // nOffset counts the bytes that were read before the failing read.
         return L"reading the file failed after " + Number(r.nOffset) + L" bytes: " + SystemText(r.nSystemError);
     },
     L"Check the file."},
    {OSTREL_REASON_OUT_OF_MEMORY,
     [](const OstrelFileReport&) -> std::wstring { return L"the engine ran out of memory while reading the file"; },
     L"Close other programs and try again."},
    {OSTREL_REASON_TOO_SHORT,
     [](const OstrelFileReport& r) {
         return L"the file is " + Number(r.nFileSize) +
                L" bytes long, too short for a DFU file (the DFU suffix alone is 16 bytes)";
     },
     kChooseAnother},
    {OSTREL_REASON_NO_SUFFIX,
     [](const OstrelFileReport&) -> std::wstring {
         return L"the file does not end in a DFU suffix (the 16 bytes marked \"UFD\" that end every DFU file), so "
                L"it is not a DFU file";
     },
     kChooseAnother},
    {OSTREL_REASON_SUFFIX_LENGTH,
     [](const OstrelFileReport& r) {
         return L"the length byte of the file's DFU suffix says " + Number(r.nSuffixLength) +
                L", where a suffix is at least 16 bytes and lies within the file";
     },
     L"Write the suffix again, for example with dfu-suffix."},
    {OSTREL_REASON_CRC,
     [](const OstrelFileReport& r) {
         // The stored value is dwCRC and the computed one is taken from nCrcStart up to dwCRC, so
         // the two printed values can be compared directly.
         return L"the CRC in the file's DFU suffix (" + HexText(r.nCrcStored) + L") does not match its contents (" +
                HexText(r.nCrcComputed) + L"), so the file was damaged or changed after its suffix was written";
     },
     L"Get a fresh copy of the file."},
    {OSTREL_REASON_PREFIX_VERSION,
     [](const OstrelFileReport& r) {
         return DfuSe(L"its version byte is " + Number(r.nPrefixVersion) + L", where 1 is the only version");
     },
     kMakeAgain},
    {OSTREL_REASON_TARGET_SIGNATURE,
     [](const OstrelFileReport& r) { return DfuSe(L"no target begins at byte " + Number(r.nOffset)); }, kMakeAgain},
    {OSTREL_REASON_TARGET_OVERRUNS,
     [](const OstrelFileReport& r) {
         return DfuSe(L"the target at byte " + Number(r.nOffset) + L" ends at byte " + Number(r.nEnd) +
                      L", past the prefix's image size of " + Number(r.nLimit) + L" bytes");
     },
     kMakeAgain},
    {OSTREL_REASON_ELEMENT_OVERRUNS,
     [](const OstrelFileReport& r) {
         return DfuSe(L"the element at byte " + Number(r.nOffset) + L" ends at byte " + Number(r.nEnd) +
                      L", past the end of its target at byte " + Number(r.nLimit));
     },
     kMakeAgain},
    {OSTREL_REASON_ELEMENTS_SHORT,
     [](const OstrelFileReport& r) {
         return DfuSe(L"the elements of the target at byte " + Number(r.nOffset) + L" end at byte " +
                      Number(r.nEnd) + L", short of the target's end at byte " + Number(r.nLimit));
     },
     kMakeAgain},
    {OSTREL_REASON_PAST_END,
     [](const OstrelFileReport& r) {
         return DfuSe(L"the prefix announces more: a header at byte " + Number(r.nOffset) +
                      L" would lie past the end of the file at byte " + Number(r.nLimit));
     },
     kMakeAgain},
    {OSTREL_REASON_TARGETS_END,
     [](const OstrelFileReport& r) {
         return DfuSe(L"the targets end at byte " + Number(r.nEnd) + L", where the suffix starts at byte " +
                      Number(r.nLimit));
     },
     kMakeAgain},
    {OSTREL_REASON_IMAGE_SIZE,
     [](const OstrelFileReport& r) {
         // nLimit is where the suffix starts. With a 1000-byte file and a 16-byte suffix, an image
         // size of anything other than 984 or 1000 lands here.
         return DfuSe(L"the prefix's image size of " + Number(r.nImageSize) + L" bytes counts neither the " +
                      Number(r.nLimit) + L" bytes before the suffix nor the " + Number(r.nFileSize) +
                      L" of the whole file");
     },
     kMakeAgain},
};

}  // namespace

const OstrelReasonWords* OstrelReasonRows(std::size_t& nRows) {
    // The count is taken from the array itself, so a row added to kRows is counted with no other
    // change.
    nRows = sizeof kRows / sizeof kRows[0];
    return kRows;
}

// A linear search over kRows that returns the first row with this reason. It returns nullptr for
// OSTREL_REASON_NONE and for any value with no row, so the caller must check for null before it
// uses the result.
const OstrelReasonWords* FindReasonWords(std::uint32_t nReason) {
    for (const OstrelReasonWords& row : kRows)
        if (row.nReason == nReason) return &row;
    return nullptr;
}
