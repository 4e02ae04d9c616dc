#include "handler/cmdline.h"

#include <string>

CString EscapeQuotedArgument(const wchar_t* pszArg) {
    std::wstring out;
    if (!pszArg) return CString();
    size_t nBackslashes = 0;
    for (const wchar_t* p = pszArg; *p; ++p) {
        if (*p == L'\\') {
            ++nBackslashes;
            continue;
        }
        if (*p == L'"') {
            // 2n+1 backslashes and a quote read back as n backslashes and a quote.
            out.append(nBackslashes * 2 + 1, L'\\');
        } else {
            // Backslashes not followed by a quote are taken literally.
            out.append(nBackslashes, L'\\');
        }
        out += *p;
        nBackslashes = 0;
    }
    // Before the closing quote, 2n backslashes read back as n.
    out.append(nBackslashes * 2, L'\\');
    return CString(out.c_str(), static_cast<int>(out.size()));
}
