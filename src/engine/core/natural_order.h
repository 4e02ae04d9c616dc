// Natural order for names shown in menus: runs of digits compare by value
// (COM2 before COM10), letters without regard to case.
#pragma once

#include <cwchar>
#include <cwctype>

namespace dfu {

inline int NaturalCompare(const wchar_t* a, const wchar_t* b) {
    auto isDigit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    while (*a && *b) {
        if (isDigit(*a) && isDigit(*b)) {
            while (*a == L'0' && isDigit(a[1])) ++a;
            while (*b == L'0' && isDigit(b[1])) ++b;
            const wchar_t *ea = a, *eb = b;
            while (isDigit(*ea)) ++ea;
            while (isDigit(*eb)) ++eb;
            if (ea - a != eb - b) return ea - a < eb - b ? -1 : 1;
            for (; a < ea; ++a, ++b)
                if (*a != *b) return *a < *b ? -1 : 1;
            continue;
        }
        wchar_t ca = static_cast<wchar_t>(std::towlower(*a)), cb = static_cast<wchar_t>(std::towlower(*b));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++a;
        ++b;
    }
    if (*a) return 1;
    if (*b) return -1;
    return 0;
}

// A strict order: names equal under natural comparison (COM1, com01) fall
// back to plain code-unit order so that sorting is deterministic.
inline bool NaturalLess(const wchar_t* a, const wchar_t* b) {
    int c = NaturalCompare(a, b);
    return c != 0 ? c < 0 : std::wcscmp(a, b) < 0;
}

}  // namespace dfu
