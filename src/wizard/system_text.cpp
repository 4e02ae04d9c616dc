/*
 * Asks the system to allocate the text for an error code; UniqueHLocal frees that buffer. With no
 * text, "system error N" is used. Trailing line breaks, spaces and full stops are trimmed so the
 * text sits inside a sentence.
 */
#include "wizard/system_text.h"

#include "base/own.h"

namespace quenwick {

std::wstring SystemText(DWORD nError) {
    wchar_t* pText = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, nError, 0, reinterpret_cast<LPWSTR>(&pText), 0, nullptr);
    UniqueHLocal owner(pText);
    std::wstring s = n && pText ? std::wstring(pText, n) : L"system error " + std::to_wstring(nError);
    while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ' || s.back() == L'.')) s.pop_back();
    return s;
}

}  // namespace quenwick
