// The words for each reason of the engine's report (ostrel_report.h): one row
// per reason, so that every program that explains a refused file says the
// same thing. Each frames the words in its own sentence: the wizard as a
// sentence of its own, dfushell after "because". Built apart from Ostrel.dll
// (the library engine_report_words), over the C report alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/ostrel_report.h"

struct OstrelReasonWords {
    std::uint32_t nReason;  // OSTREL_REASON_*
    // What is wrong, from the report's numbers: a clause about "the file",
    // lower case first, without a closing full stop.
    std::wstring (*pfnWhat)(const OstrelFileReport& report);
    // What the person can do about it: one sentence.
    const wchar_t* pszNext;
};

// The rows, one for each reason but OSTREL_REASON_NONE, in the header's order.
const OstrelReasonWords* OstrelReasonRows(std::size_t& nRows);

// The row for a reason; null for OSTREL_REASON_NONE and for a reason that this
// build does not know (a later engine's).
const OstrelReasonWords* FindReasonWords(std::uint32_t nReason);
