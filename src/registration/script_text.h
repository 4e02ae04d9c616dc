// The registry script interpreter's text layer: the replacement list, the
// expansion of %NAME% references and the reading of tokens.
//
// Plain C++ over UTF-16 text with no call into the platform, so that it also
// builds natively (for fuzzing). On Windows a script character is wchar_t, the
// registry's own character; elsewhere it is char16_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winerror.h>  // constants only
#ifndef _HRESULT_DEFINED
#define _HRESULT_DEFINED
typedef long HRESULT;
#endif
typedef wchar_t ScriptChar;
#define SCRIPT_TEXT(s) L##s
#else
typedef int32_t HRESULT;
typedef char16_t ScriptChar;
#define SCRIPT_TEXT(s) u##s
#define S_OK ((HRESULT)0)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif

// Every token, type letter and value text is read into a buffer of this size.
constexpr size_t kTokenBufferSize = 4096;
// A quoted token holds at most this many units (one less than a plain token).
constexpr size_t kMaxQuotedTokenLength = kTokenBufferSize - 2;
// The NAME of a %NAME% reference holds at most this many characters.
constexpr size_t kReplacementNameSize = 32;

typedef ScriptChar TokenBuffer[kTokenBufferSize];

// Case-insensitive equality of two zero-terminated strings. Folds ASCII
// letters only: names, keywords and type letters of the language are ASCII.
bool EqualNoCase(const ScriptChar* a, const ScriptChar* b);
size_t TextLength(const ScriptChar* s);

struct ReplacementPair {
    ScriptChar* pszName;
    ScriptChar* pszValue;
};

// The interpreter object: made for one application of a script. Its
// replacement list is the text layer's; ApplyResource and ApplyText are the
// registry layer's (script_apply.cpp, Windows only), which reads the text
// through a ScriptParser like any other client of this layer.
class CRegistryScript {
public:
    CRegistryScript() = default;
    ~CRegistryScript() { ClearReplacements(); }
    CRegistryScript(const CRegistryScript&) = delete;
    CRegistryScript& operator=(const CRegistryScript&) = delete;

    // Copies both strings. S_OK, E_INVALIDARG for a null string, or E_OUTOFMEMORY.
    HRESULT AddReplacement(const ScriptChar* pszName, const ScriptChar* pszValue);
    // The value of the first pair whose name matches case-insensitively, or null.
    const ScriptChar* FindReplacement(const ScriptChar* pszName) const;
    void ClearReplacements();

    // Registry layer. bRegister nonzero: the register pass, else the unregister pass.
    HRESULT ApplyResource(const ScriptChar* pszModulePath, unsigned short nResourceId, int bRegister);
    HRESULT ApplyText(const ScriptChar* pszText, int bRegister);

    // After a register pass whose undo could not put everything back
    // (HRESULT_FROM_WIN32(ERROR_CAN_NOT_COMPLETE)): the failure that stopped
    // the pass, and one line for each change left ("make key again HKCU\A").
    // S_OK and none after any other outcome.
    HRESULT PassFailure() const { return m_hrPassFailure; }
    const std::vector<std::basic_string<ScriptChar>>& LeftChanged() const { return m_leftChanged; }

private:
    HRESULT m_hrPassFailure = 0;
    std::vector<std::basic_string<ScriptChar>> m_leftChanged;
    ReplacementPair* m_pPairs = nullptr;
    size_t m_nPairs = 0;
    size_t m_nRoom = 0;
};

// Frees text that ExpandReplacements returned.
void FreeScriptText(ScriptChar* pszText);

// One run over an expanded script text. The position only moves forward,
// except when Rewind takes it back to a position noted earlier.
class ScriptParser {
public:
    explicit ScriptParser(const CRegistryScript& script) : m_script(script) {}

    // Expands %NAME% references over the whole text into a new text, which the
    // caller frees with FreeScriptText. On failure *ppszExpanded is null.
    //   "%%" -> "%"; "%NAME%" -> the replacement's value, inserted unchanged.
    //   E_FAIL: a NAME of more than 31 characters.
    //   DISP_E_EXCEPTION: no closing "%", or a NAME the list does not hold.
    //   E_OUTOFMEMORY: the buffer cannot grow.
    HRESULT ExpandReplacements(const ScriptChar* pszText, ScriptChar** ppszExpanded) const;

    // Sets the text that the run reads; the position is its start.
    void Start(const ScriptChar* pszText) { m_pPosition = pszText; }
    const ScriptChar* Position() const { return m_pPosition; }
    void Rewind(const ScriptChar* pPosition) { m_pPosition = pPosition; }
    bool AtEnd() const { return *m_pPosition == 0; }

    // White space is tab, line feed, carriage return and space, nothing else.
    void SkipWhiteSpace();
    // Skips white space and reads one token into the buffer, zero-terminated.
    //   DISP_E_EXCEPTION: the end of the text where a token is expected; a
    //   quoted token without its closing apostrophe or longer than 4094 units;
    //   a plain token longer than 4095 units. The buffer then holds an empty
    //   string and the position is undefined (the run is over).
    HRESULT NextToken(TokenBuffer& token);

private:
    const CRegistryScript& m_script;
    const ScriptChar* m_pPosition = nullptr;
};
