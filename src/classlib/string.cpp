/*
 * Implements CString's search, slicing, resource loading and formatting over a std::wstring
 * member. Format runs its own printf-style interpreter, FormatImpl, which reads flags, width,
 * precision and size prefix from the format and passes integers to AppendNumber and characters and
 * strings to AppendText. Slicing clamps its arguments to the string rather than failing.
 */
#include "classlib/afx.h"

#include <cstdarg>
#include <cwctype>
#include <new>

namespace {

// Appends the digits of v in the given base, at least `precision` of them.
void AppendNumber(std::wstring& out, unsigned long long v, unsigned base, bool upper,
                  bool negative, wchar_t sign, bool alt, int width, int precision,
                  bool left, bool zeroPad) {
    // Room for 32 digits covers the longest case, a 64-bit value in octal at 22 digits.
    wchar_t digits[32];
    int n = 0;
    const wchar_t* set = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
    do {
        digits[n++] = set[v % base];
        v /= base;
    } while (v != 0);
    // As in printf, a zero precision with a zero value prints no digits, so %.0d of 0 gives only
    // padding.
    if (precision == 0 && n == 1 && digits[0] == L'0') n = 0;
    std::wstring body;
    if (negative) body += L'-';
    else if (sign) body += sign;
    if (alt && base == 16) body += upper ? L"0X" : L"0x";
    int zeros = precision > n ? precision - n : 0;
    size_t prefixLen = body.size();
    // The 0 flag pads with zeros after sign and prefix only without a precision or left alignment;
    // %#08x of 255 has prefix 0x and 2 digits, so 4 zeros fill it to 0x0000ff.
    if (zeroPad && !left && precision < 0) {
        int total = static_cast<int>(prefixLen) + n;
        if (width > total) zeros = width - total;
    }
    body.append(static_cast<size_t>(zeros), L'0');
    for (int i = n - 1; i >= 0; --i) body += digits[i];
    int pad = width - static_cast<int>(body.size());
    if (pad > 0 && !left) out.append(static_cast<size_t>(pad), L' ');
    out += body;
    if (pad > 0 && left) out.append(static_cast<size_t>(pad), L' ');
}

void AppendText(std::wstring& out, const wchar_t* s, size_t len, int width, bool left) {
    int pad = width - static_cast<int>(len);
    if (pad > 0 && !left) out.append(static_cast<size_t>(pad), L' ');
    out.append(s, len);
    if (pad > 0 && left) out.append(static_cast<size_t>(pad), L' ');
}

std::wstring FormatImpl(const wchar_t* fmt, va_list args) {
    std::wstring out;
    if (!fmt) return out;
    // Each % starts a spec read in the order flags, width, precision, size, conversion.
    for (const wchar_t* p = fmt; *p; ++p) {
        if (*p != L'%') { out += *p; continue; }
        ++p;
        if (*p == L'%') { out += L'%'; continue; }
        bool left = false, zeroPad = false, alt = false;
        wchar_t sign = 0;
        // Flags come in any order; + wins over a space flag whichever comes first.
        for (;; ++p) {
            if (*p == L'-') left = true;
            else if (*p == L'0') zeroPad = true;
            else if (*p == L'#') alt = true;
            else if (*p == L'+') sign = L'+';
            else if (*p == L' ') { if (!sign) sign = L' '; }
            else break;
        }
        int width = 0;
        // A negative * width means left alignment with its magnitude, as in printf.
        if (*p == L'*') { width = va_arg(args, int); if (width < 0) { left = true; width = -width; } ++p; }
        else while (*p >= L'0' && *p <= L'9') width = width * 10 + (*p++ - L'0');
        int precision = -1;
        if (*p == L'.') {
            ++p;
            precision = 0;
            if (*p == L'*') { precision = va_arg(args, int); ++p; }
            else while (*p >= L'0' && *p <= L'9') precision = precision * 10 + (*p++ - L'0');
        }
        int size = 0;  // 0 int, 1 long (32-bit here), 2 64-bit, -1 short
        if (*p == L'h') { size = -1; ++p; }
        else if (*p == L'l') { ++p; size = 1; if (*p == L'l') { size = 2; ++p; } }
        else if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') { size = 2; p += 3; }
        else if (*p == L'z' || *p == L'I') { size = sizeof(size_t) == 8 ? 2 : 0; ++p; }
        wchar_t conv = *p;
        switch (conv) {
        case L'd': case L'i': {
            // h still reads an int, as the argument was promoted, and narrows it to short
            // afterwards.
            long long v = size == 2 ? va_arg(args, long long) : size == 1 ? va_arg(args, long) : va_arg(args, int);
            if (size == -1) v = static_cast<short>(v);
            // Negating in unsigned arithmetic keeps the most negative 64-bit value from
            // overflowing.
            unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            AppendNumber(out, mag, 10, false, v < 0, sign, false, width, precision, left, zeroPad);
            break;
        }
        case L'u': case L'x': case L'X': case L'o': {
            unsigned long long v = size == 2 ? va_arg(args, unsigned long long)
                                 : size == 1 ? va_arg(args, unsigned long) : va_arg(args, unsigned int);
            if (size == -1) v = static_cast<unsigned short>(v);
            unsigned base = conv == L'u' ? 10 : conv == L'o' ? 8 : 16;
            // Unsigned conversions ignore the sign flags, and the # prefix appears only for hex
            // and a nonzero value.
            AppendNumber(out, v, base, conv == L'X', false, 0, alt && v != 0, width, precision, left, zeroPad);
            break;
        }
        case L'c': case L'C': {
            wchar_t ch = static_cast<wchar_t>(va_arg(args, int));
            AppendText(out, &ch, 1, width, left);
            break;
        }
        case L's': case L'S': {
            const wchar_t* s = va_arg(args, const wchar_t*);
            // A precision caps how many characters of the string are taken.
            if (!s) s = L"(null)";
            size_t len = wcslen(s);
            if (precision >= 0 && static_cast<size_t>(precision) < len) len = static_cast<size_t>(precision);
            AppendText(out, s, len, width, left);
            break;
        }
        case 0:
            return out;  // a lone '%' at the end
        // An unknown conversion is copied back out with its percent sign and consumes no argument.
        default:
            out += L'%';
            out += conv;
            break;
        }
    }
    return out;
}

}  // namespace

int CString::Find(wchar_t ch, int nStart) const {
    if (nStart < 0 || nStart > GetLength()) return -1;
    size_t i = m_str.find(ch, static_cast<size_t>(nStart));
    return i == std::wstring::npos ? -1 : static_cast<int>(i);
}

int CString::Find(const wchar_t* psz, int nStart) const {
    if (!psz || nStart < 0 || nStart > GetLength()) return -1;
    size_t i = m_str.find(psz, static_cast<size_t>(nStart));
    return i == std::wstring::npos ? -1 : static_cast<int>(i);
}

int CString::ReverseFind(wchar_t ch) const {
    size_t i = m_str.rfind(ch);
    return i == std::wstring::npos ? -1 : static_cast<int>(i);
}

CString CString::Left(int nCount) const {
    if (nCount < 0) nCount = 0;
    if (nCount > GetLength()) nCount = GetLength();
    return CString(m_str.c_str(), nCount);
}

// A first position past the end gives a negative count, which the two-argument Mid clamps to an
// empty result.
CString CString::Mid(int nFirst) const { return Mid(nFirst, GetLength() - nFirst); }

CString CString::Mid(int nFirst, int nCount) const {
    if (nFirst < 0) nFirst = 0;
    if (nFirst > GetLength()) nFirst = GetLength();
    if (nCount < 0) nCount = 0;
    if (nCount > GetLength() - nFirst) nCount = GetLength() - nFirst;
    return CString(m_str.c_str() + nFirst, nCount);
}

BOOL CString::LoadString(UINT nID) {
    // A pointer to the resource itself (length in the first unit), no copy.
    const wchar_t* p = nullptr;
    // The string comes from the resource handle of the module state in force, so under a guard it
    // loads from the DLL.
    int n = ::LoadStringW(AfxGetResourceHandle(), nID, reinterpret_cast<LPWSTR>(&p), 0);
    if (n <= 0 || !p) {
        m_str.clear();
        return FALSE;
    }
    m_str.assign(p, static_cast<size_t>(n));
    return TRUE;
}

// va_end runs on every way out, a throw from the formatter included.
#define FORMAT_VARIADIC(last, fmt, target_op)   \
    va_list args;                               \
    va_start(args, last);                       \
    std::wstring r;                             \
    try {                                       \
        r = FormatImpl(fmt, args);              \
    } catch (...) {                             \
        va_end(args);                           \
        throw;                                  \
    }                                           \
    va_end(args);                               \
    target_op

// The result is built in full before the swap, so a throw leaves the old contents in place.
void CString::Format(const wchar_t* pszFormat, ...) { FORMAT_VARIADIC(pszFormat, pszFormat, m_str.swap(r);) }

void CString::Format(UINT nFormatID, ...) {
    CString fmt;
    fmt.LoadString(nFormatID);
    // va_start names nFormatID, the last named parameter; a format resource that fails to load
    // gives an empty result.
    FORMAT_VARIADIC(nFormatID, fmt.GetString(), m_str.swap(r);)
}

#undef FORMAT_VARIADIC
