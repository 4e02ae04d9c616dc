// The registry script interpreter's text layer (see script_text.h).
#include "registration/script_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Starting capacity of the replacement list; AddReplacement doubles it from here, giving room for
// 10, 20, 40 pairs and so on.
constexpr size_t kFirstPairRoom = 10;

// Only tab, line feed, carriage return and space count; any other control unit stays inside a
// plain token.
bool IsWhiteSpace(ScriptChar c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// Folds ASCII A to Z only, so EqualNoCase compares every other unit exactly.
ScriptChar FoldCase(ScriptChar c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<ScriptChar>(c - 'A' + 'a') : c;
}

// Copies the terminating zero too; a null return means malloc failed, which callers report as
// E_OUTOFMEMORY.
ScriptChar* CopyText(const ScriptChar* s) {
    const size_t cb = (TextLength(s) + 1) * sizeof(ScriptChar);
    ScriptChar* p = static_cast<ScriptChar*>(std::malloc(cb));
    if (p) std::memcpy(p, s, cb);
    return p;
}

// The expansion's output: starts at a given room and doubles when full, and
// always keeps room for the terminating zero.
class TextBuilder {
public:
    ~TextBuilder() { std::free(m_p); }
    // Must succeed with a nonzero room before Append, since Append grows only by doubling the
    // room.
    bool Reserve(size_t nRoom) {
        if (nRoom > SIZE_MAX / sizeof(ScriptChar)) return false;
        m_p = static_cast<ScriptChar*>(std::malloc(nRoom * sizeof(ScriptChar)));
        m_nRoom = m_p ? nRoom : 0;
        return m_p != nullptr;
    }
    bool Append(const ScriptChar* s, size_t n) {
        // The test is <= so that, after copying n units, one unit stays free for Release's zero:
        // room 8, used 3, n 5 doubles the room to 16.
        while (m_nRoom - m_nUsed <= n) {  // keep one unit for the zero
            if (m_nRoom > SIZE_MAX / 2 / sizeof(ScriptChar)) return false;
            ScriptChar* p = static_cast<ScriptChar*>(std::realloc(m_p, m_nRoom * 2 * sizeof(ScriptChar)));
            if (!p) return false;
            m_p = p;
            m_nRoom *= 2;
        }
        std::memcpy(m_p + m_nUsed, s, n * sizeof(ScriptChar));
        m_nUsed += n;
        return true;
    }
    // Writes the zero into the unit Append kept free and hands the buffer over, so the destructor
    // frees nothing afterwards.
    ScriptChar* Release() {
        m_p[m_nUsed] = 0;
        ScriptChar* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    ScriptChar* m_p = nullptr;
    size_t m_nRoom = 0;
    size_t m_nUsed = 0;
};

}  // namespace

size_t TextLength(const ScriptChar* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Equal only when both strings end together, so "HKCU" does not match "HKCU2".
bool EqualNoCase(const ScriptChar* a, const ScriptChar* b) {
    for (; *a && *b; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b)) return false;
    }
    return *a == *b;
}

void FreeScriptText(ScriptChar* pszText) { std::free(pszText); }

HRESULT CRegistryScript::AddReplacement(const ScriptChar* pszName, const ScriptChar* pszValue) {
    if (!pszName || !pszValue) return E_INVALIDARG;
    // The array grows before the strings are copied; if a copy then fails, the count is unchanged
    // and the extra room simply stays.
    if (m_nPairs == m_nRoom) {
        const size_t nRoom = m_nRoom ? m_nRoom * 2 : kFirstPairRoom;
        if (nRoom > SIZE_MAX / sizeof(ReplacementPair)) return E_OUTOFMEMORY;
        auto* p = static_cast<ReplacementPair*>(std::realloc(m_pPairs, nRoom * sizeof(ReplacementPair)));
        if (!p) return E_OUTOFMEMORY;
        m_pPairs = p;
        m_nRoom = nRoom;
    }
    ScriptChar* pszNameCopy = CopyText(pszName);
    // The value is copied only if the name copy succeeded, so one null check covers both
    // allocations.
    ScriptChar* pszValueCopy = pszNameCopy ? CopyText(pszValue) : nullptr;
    if (!pszValueCopy) {
        std::free(pszNameCopy);
        return E_OUTOFMEMORY;
    }
    m_pPairs[m_nPairs++] = ReplacementPair{pszNameCopy, pszValueCopy};
    return S_OK;
}

// A linear search: when a name was added twice, the earlier pair wins.
const ScriptChar* CRegistryScript::FindReplacement(const ScriptChar* pszName) const {
    if (!pszName) return nullptr;
    for (size_t i = 0; i < m_nPairs; ++i) {
        if (EqualNoCase(m_pPairs[i].pszName, pszName)) return m_pPairs[i].pszValue;
    }
    return nullptr;
}

void CRegistryScript::ClearReplacements() {
    for (size_t i = 0; i < m_nPairs; ++i) {
        std::free(m_pPairs[i].pszName);
        std::free(m_pPairs[i].pszValue);
    }
    std::free(m_pPairs);
    m_pPairs = nullptr;
    m_nPairs = 0;
    m_nRoom = 0;
}

HRESULT ScriptParser::ExpandReplacements(const ScriptChar* pszText, ScriptChar** ppszExpanded) const {
    if (!ppszExpanded) return E_INVALIDARG;
    *ppszExpanded = nullptr;
    if (!pszText) return E_INVALIDARG;

    const size_t nLength = TextLength(pszText);
    TextBuilder out;
    // Room starts at twice the input plus one: a 100-unit text reserves 201 units and grows only
    // when replacement values exceed that.
    if (nLength > SIZE_MAX / 4 || !out.Reserve(nLength * 2 + 1)) return E_OUTOFMEMORY;

    const ScriptChar* p = pszText;
    while (*p) {
        if (*p != '%') {
            // Copy the run up to the next "%" at once.
            const ScriptChar* pRun = p;
            while (*p && *p != '%') ++p;
            if (!out.Append(pRun, static_cast<size_t>(p - pRun))) return E_OUTOFMEMORY;
            continue;
        }
        // "%%" emits one "%" and skips both units, so an empty NAME never reaches the reference
        // branch.
        if (p[1] == '%') {
            if (!out.Append(p, 1)) return E_OUTOFMEMORY;
            p += 2;
            continue;
        }
        ScriptChar szName[kReplacementNameSize];
        size_t n = 0;
        ++p;
        // The end-of-text test comes before the length test: "%ABC" at the end gives
        // DISP_E_EXCEPTION, while a 32nd name unit gives E_FAIL.
        while (*p != '%') {
            if (*p == 0) return DISP_E_EXCEPTION;
            if (n == kReplacementNameSize - 1) return E_FAIL;
            szName[n++] = *p++;
        }
        szName[n] = 0;
        ++p;
        // Inserted values are not scanned again, so a "%" inside a value stays as it is.
        const ScriptChar* pszValue = m_script.FindReplacement(szName);
        if (!pszValue) return DISP_E_EXCEPTION;
        // On any early return the TextBuilder frees the partial output, and *ppszExpanded stays
        // null.
        if (!out.Append(pszValue, TextLength(pszValue))) return E_OUTOFMEMORY;
    }
    *ppszExpanded = out.Release();
    return S_OK;
}

void ScriptParser::SkipWhiteSpace() {
    while (IsWhiteSpace(*m_pPosition)) ++m_pPosition;
}

HRESULT ScriptParser::NextToken(TokenBuffer& token) {
    // Cleared first so that every failure path leaves the buffer holding an empty string.
    token[0] = 0;
    SkipWhiteSpace();
    if (*m_pPosition == 0) return DISP_E_EXCEPTION;

    size_t n = 0;
    if (*m_pPosition == '\'') {
        ++m_pPosition;
        for (;;) {
            const ScriptChar c = *m_pPosition;
            if (c == 0) {
                token[0] = 0;
                return DISP_E_EXCEPTION;
            }
            if (c == '\'') {
                // A lone apostrophe ends the token; for a doubled one the first is skipped and the
                // second stored, so 'it''s' reads as it's.
                if (m_pPosition[1] != '\'') break;
                ++m_pPosition;  // of a doubled apostrophe, one is kept
            }
            if (n == kMaxQuotedTokenLength) {
                token[0] = 0;
                return DISP_E_EXCEPTION;
            }
            token[n++] = c;
            ++m_pPosition;
        }
        ++m_pPosition;  // the closing apostrophe
    } else {
        while (*m_pPosition && !IsWhiteSpace(*m_pPosition)) {
            // At most 4095 units, so the zero at token[n] still fits in the 4096-unit buffer.
            if (n == kTokenBufferSize - 1) {
                token[0] = 0;
                return DISP_E_EXCEPTION;
            }
            token[n++] = *m_pPosition++;
        }
    }
    token[n] = 0;
    return S_OK;
}
