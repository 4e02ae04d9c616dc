// The words for the report's reasons (engine/report_words.h): a row for every
// reason that ostrel_report.h declares, read from the header itself, so that
// a reason added there without words fails here; and each reason's words carry
// the numbers that the header says go with it.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/text.h"
#include "common/files.h"
#include "engine/report_words.h"

namespace {

// OSTREL_REASON_* name -> value, as the header declares them.
std::map<std::string, std::uint32_t> DeclaredReasons() {
    std::map<std::string, std::uint32_t> reasons;
    const std::optional<std::string> header = ReadFileBytes(Utf16(PELLARIN_REPORT_HEADER));
    if (!header) return reasons;
    const std::regex declaration(R"(\b(OSTREL_REASON_[A-Z_]+)\s*=\s*([0-9]+))");
    for (std::sregex_iterator it(header->begin(), header->end(), declaration), end; it != end; ++it)
        reasons[(*it)[1]] = static_cast<std::uint32_t>(std::stoul((*it)[2]));
    return reasons;
}

// A refusal whose numbers are all different, so that each can be found in the words.
OstrelFileReport Numbers(std::uint32_t nReason) {
    OstrelFileReport r = {};
    r.cbSize = sizeof r;
    r.nReason = nReason;
    r.nSystemError = ERROR_SHARING_VIOLATION;
    r.nFileSize = 41111;
    r.nOffset = 42222;
    r.nEnd = 43333;
    r.nLimit = 256u << 20;
    r.nCrcStored = 0x0BADF00D;
    r.nCrcComputed = 0x00C0FFEE;
    r.nImageSize = 45555;
    r.nPrefixVersion = 7;
    r.nSuffixLength = 9;
    return r;
}

TEST(ReportWords, EveryReasonOfTheHeaderHasExactlyOneRow) {
    const auto declared = DeclaredReasons();
    ASSERT_GE(declared.size(), 21u) << "cannot read the reasons from " << PELLARIN_REPORT_HEADER;
    ASSERT_EQ(declared.at("OSTREL_REASON_NONE"), 0u);
    EXPECT_EQ(FindReasonWords(OSTREL_REASON_NONE), nullptr) << "a valid file has no reason";
    for (const auto& [name, value] : declared) {
        if (value == OSTREL_REASON_NONE) continue;
        SCOPED_TRACE(name);
        const OstrelReasonWords* row = FindReasonWords(value);
        ASSERT_NE(row, nullptr) << "no words for this reason";
        EXPECT_EQ(row->nReason, value);
        // A clause that a caller frames: lower case first, no full stop.
        const std::wstring what = row->pfnWhat(Numbers(value));
        ASSERT_FALSE(what.empty());
        EXPECT_TRUE(iswlower(what.front())) << Utf8(what);
        EXPECT_NE(what.back(), L'.') << Utf8(what);
        // What to do: a sentence.
        const std::wstring next = row->pszNext ? row->pszNext : L"";
        ASSERT_FALSE(next.empty());
        EXPECT_TRUE(iswupper(next.front()) && next.back() == L'.') << Utf8(next);
    }
    // No row without a reason, and none twice.
    std::size_t nRows = 0;
    const OstrelReasonWords* rows = OstrelReasonRows(nRows);
    EXPECT_EQ(nRows, declared.size() - 1);
    for (std::size_t i = 0; i < nRows; ++i) EXPECT_EQ(FindReasonWords(rows[i].nReason), &rows[i]);
    EXPECT_EQ(FindReasonWords(9999), nullptr) << "a later engine's reason";
}

// The numbers that ostrel_report.h says go with each reason appear in its words.
TEST(ReportWords, EachReasonNamesItsNumbers) {
    const std::wstring sharing = SystemText(ERROR_SHARING_VIOLATION);
    const struct {
        std::uint32_t nReason;
        std::vector<std::wstring> shown;
    } cases[] = {
        {OSTREL_REASON_CANNOT_OPEN, {sharing}},
        {OSTREL_REASON_TOO_LARGE, {L"41111 bytes", L"268435456 bytes, 256 MiB"}},
        {OSTREL_REASON_READ_FAILED, {L"after 42222 bytes", sharing}},
        {OSTREL_REASON_TOO_SHORT, {L"41111 bytes"}},
        {OSTREL_REASON_SUFFIX_LENGTH, {L"says 9"}},
        {OSTREL_REASON_CRC, {L"(0x0BADF00D)", L"(0x00C0FFEE)"}},
        {OSTREL_REASON_PREFIX_VERSION, {L"version byte is 7"}},
        {OSTREL_REASON_TARGET_SIGNATURE, {L"byte 42222"}},
        {OSTREL_REASON_TARGET_OVERRUNS, {L"byte 42222", L"byte 43333", L"268435456"}},
        {OSTREL_REASON_ELEMENT_OVERRUNS, {L"byte 42222", L"byte 43333", L"byte 268435456"}},
        // The target's offset too: without it a file of several targets does not say which.
        {OSTREL_REASON_ELEMENTS_SHORT, {L"target at byte 42222", L"byte 43333", L"byte 268435456"}},
        {OSTREL_REASON_PAST_END, {L"byte 42222", L"byte 268435456"}},
        {OSTREL_REASON_TARGETS_END, {L"byte 43333", L"byte 268435456"}},
        {OSTREL_REASON_IMAGE_SIZE, {L"45555 bytes", L"268435456 bytes", L"41111"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "reason " << c.nReason);
        const OstrelReasonWords* row = FindReasonWords(c.nReason);
        ASSERT_NE(row, nullptr);
        const std::wstring what = row->pfnWhat(Numbers(c.nReason));
        for (const std::wstring& part : c.shown) EXPECT_NE(what.find(part), std::wstring::npos) << Utf8(what);
    }
}

}  // namespace
