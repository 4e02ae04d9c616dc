// The registry script interpreter's registry layer (see script_apply.h).
#include "registration/script_apply.h"

#include <oleauto.h>

#include <new>
#include <string>
#include <vector>

#include "base/trace.h"
#include "registration/registry_path.h"
#include "registration/registry_undo.h"

namespace {

constexpr size_t kNameBufferSize = 260;      // value names, remembered key names
constexpr size_t kValueNameProbeSize = 4096;  // a key's only value, when looking for named values

bool IsBlockOpen(const wchar_t* pszToken) { return pszToken[0] == L'{' && pszToken[1] == 0; }
// One subkey of the block's key: an empty name would name the block's own
// key (and a deletion of it would delete that key), a backslash another level.
bool IsKeyName(const wchar_t* pszToken) { return pszToken[0] != 0 && wcschr(pszToken, L'\\') == nullptr; }
bool IsNeverDeleteName(const wchar_t* pszName) {
    return EqualNoCase(pszName, L"CLSID") || EqualNoCase(pszName, L"TYPELIB");
}

// One query answers both tests of the unregister pass: subkeys, and values
// other than the default one.
void QueryContents(HKEY hKey, bool& bSubKeys, bool& bNamedValues) {
    DWORD cSubKeys = 0, cValues = 0;
    bSubKeys = bNamedValues = false;
    if (RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, &cValues, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return;
    }
    bSubKeys = cSubKeys > 0;
    if (cValues >= 2) {
        bNamedValues = true;
    } else if (cValues == 1) {
        wchar_t szName[kValueNameProbeSize];
        DWORD cchName = kValueNameProbeSize;
        const LONG err = RegEnumValueW(hKey, 0, szName, &cchName, nullptr, nullptr, nullptr, nullptr);
        // A name too long for the buffer is certainly not the empty one.
        bNamedValues = (err == ERROR_SUCCESS && cchName > 0) || err == ERROR_MORE_DATA;
    }
}

bool HasSubKeys(HKEY hKey) {
    bool bSubKeys, bNamedValues;
    QueryContents(hKey, bSubKeys, bNamedValues);
    return bSubKeys;
}

struct ExpandedText {
    ScriptChar* p = nullptr;
    ~ExpandedText() { FreeScriptText(p); }
};

// The digit's value, or -1 for a character that is no hexadecimal digit.
int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
}

HRESULT LastErrorResult() {
    const DWORD err = GetLastError();
    // A failure must not read as success when the system left no code.
    return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
}

// What a walk does with the script.
enum class ScriptPass {
    Check,       // reads and checks as the register pass reads, touching nothing
    Register,    // opens or makes keys and writes values, recording each change
    Unregister,  // removes what the script names
};

// Where an unregister walk stands with a key of the script that the registry
// lacks: reading past entries, touching nothing, until the end of the next
// nested block that it walks. The check before the unregister pass reads the
// whole script this way.
enum class Recovery { Off, ReadingPast };

// The state of one block walk.
struct BlockWalk {
    HKEY hkParent;            // the block's key
    const Recovery entered;   // recovery as the walk was entered, to return to
    Recovery recovery;
    bool bNoRemove = false;   // "NoRemove" met: in force for the rest of the block
    RegistryKey key;          // the walk's current key: each key entry's replaces the one before

    BlockWalk(HKEY hk, Recovery r) : hkParent(hk), entered(r), recovery(r) {}
};

// The block walks of one pass over a script: reads the text through the
// parser's tokens and applies each entry to the registry. The token buffer
// holds the token in hand on entry to each operation and the next
// unprocessed token on return.
class RegistryWalker {
public:
    explicit RegistryWalker(ScriptParser& parser) : m_parser(parser) {}

    // One root block, its "{" in hand, below the predefined key hkRoot. A
    // register walk records in undo what it changes in parts of the registry
    // that were there before it.
    HRESULT WalkRootBlock(TokenBuffer& token, HKEY hkRoot, ScriptPass pass, Recovery recovery, RegistryUndo* pUndo);

private:
    HRESULT WalkBlock(TokenBuffer& token, HKEY hkParent, Recovery recovery);
    HRESULT WalkEntry(TokenBuffer& token, BlockWalk& walk);
    HRESULT AddValue(HKEY hKey, const wchar_t* pszValueName, TokenBuffer& token, const std::wstring* pJournalPath);
    HRESULT SkipAssignment(TokenBuffer& token);
    HRESULT DeleteTree(HKEY hkParent, const wchar_t* pszName);
    HRESULT RegisterKeyEntry(TokenBuffer& token, BlockWalk& walk);
    HRESULT UnregisterKeyEntry(TokenBuffer& token, BlockWalk& walk, bool bDeleteEntry);
    HRESULT NextToken(TokenBuffer& token) { return m_parser.NextToken(token); }
    // Changes below a key that the pass made need no record: the key's own record covers them.
    bool Journalling() const { return m_pUndo != nullptr && !m_bInNewKey; }
    // The check pass reads as the register pass does.
    bool ReadsAsRegister() const { return m_pass != ScriptPass::Unregister; }

    ScriptParser& m_parser;
    ScriptPass m_pass = ScriptPass::Check;
    bool m_bInNewKey = false;  // the walk's parent key was made by this pass
    unsigned m_nDepth = 0;
    HKEY m_hkRoot = nullptr;
    std::wstring m_strPath;  // the walk's parent key below the root key, while journalling
    RegistryUndo* m_pUndo = nullptr;
};

HRESULT RegistryWalker::WalkRootBlock(TokenBuffer& token, HKEY hkRoot, ScriptPass pass, Recovery recovery,
                                      RegistryUndo* pUndo) {
    m_pass = pass;
    m_pUndo = pass == ScriptPass::Register ? pUndo : nullptr;
    m_hkRoot = hkRoot;
    m_bInNewKey = false;
    m_strPath.clear();
    const HRESULT hr = WalkBlock(token, hkRoot, recovery);
    m_pUndo = nullptr;
    return hr;
}

HRESULT RegistryWalker::SkipAssignment(TokenBuffer& token) {
    if (token[0] != L'=') return S_OK;
    HRESULT hr = NextToken(token);  // the type letter, not looked up
    if (SUCCEEDED(hr)) hr = NextToken(token);  // the value text
    if (SUCCEEDED(hr)) hr = NextToken(token);
    return hr;
}

HRESULT RegistryWalker::AddValue(HKEY hKey, const wchar_t* pszValueName, TokenBuffer& token,
                                 const std::wstring* pJournalPath) {
    HRESULT hr = NextToken(token);
    if (FAILED(hr)) return hr;
    const DWORD dwType = LookUpValueType(token);
    if (dwType == REG_NONE) return DISP_E_EXCEPTION;
    hr = NextToken(token);
    if (FAILED(hr)) return hr;

    // Recorded just before the write, and only where a write follows. The
    // outcome of a write is not consulted: a value that cannot be written
    // does not stop the pass.
    auto write = [&](const BYTE* pData, DWORD cb) {
        if (m_pass != ScriptPass::Register) return;
        if (pJournalPath && !m_pUndo->ValueWriting(m_hkRoot, *pJournalPath, hKey, pszValueName)) return;
        const LONG err = RegSetValueExW(hKey, pszValueName, 0, dwType, pData, cb);
        if (pJournalPath) err == ERROR_SUCCESS ? m_pUndo->Made() : m_pUndo->Dropped();
    };
    const size_t nLength = TextLength(token);
    switch (dwType) {
    case REG_SZ:
        write(reinterpret_cast<const BYTE*>(token), static_cast<DWORD>((nLength + 1) * sizeof(wchar_t)));
        break;
    case REG_DWORD: {
        ULONG ulValue = 0;
        hr = VarUI4FromStr(token, 0, 0, &ulValue);
        if (FAILED(hr)) return hr;
        const DWORD dwValue = ulValue;
        write(reinterpret_cast<const BYTE*>(&dwValue), sizeof(dwValue));
        break;
    }
    case REG_BINARY: {
        if (nLength % 2 != 0) return E_FAIL;
        BYTE bytes[kTokenBufferSize / 2];
        for (size_t i = 0; i < nLength / 2; ++i) {
            const int nHigh = HexDigit(token[2 * i]), nLow = HexDigit(token[2 * i + 1]);
            if (nHigh < 0 || nLow < 0) return DISP_E_EXCEPTION;
            bytes[i] = static_cast<BYTE>(nHigh << 4 | nLow);
        }
        write(bytes, static_cast<DWORD>(nLength / 2));
        break;
    }
    }
    return NextToken(token);
}

HRESULT RegistryWalker::DeleteTree(HKEY hkParent, const wchar_t* pszName) {
    // The tree is recorded whole before it goes; one that cannot be read
    // (or is not there) is left alone. The registry's refusals are not
    // consulted: what it could not delete is still there. Running out of
    // memory half-way is the pass's failure like anywhere else.
    if (Journalling() && !m_pUndo->TreeDeleting(m_hkRoot, JoinPath(m_strPath, pszName), hkParent, pszName))
        return S_OK;
    RegistryKey parent;
    parent.Attach(hkParent);
    const LONG err = parent.DeleteTree(pszName);
    if (Journalling()) m_pUndo->Made();
    return err == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : S_OK;
}

HRESULT RegistryWalker::RegisterKeyEntry(TokenBuffer& token, BlockWalk& walk) {
    bool bNewKey = false;
    std::wstring strKeyPath;  // kept only while journalling, for undo records below this key
    if (m_pass == ScriptPass::Register) {
        // "About to make it" comes first: no key may exist that the undo does not know of.
        if (Journalling()) {
            strKeyPath = JoinPath(m_strPath, token);
            m_pUndo->KeyMaking(m_hkRoot, strKeyPath);
        }
        // Creating opens a key that exists (one call instead of an open that
        // fails first); a key that refuses full access is opened for reading.
        DWORD dwDisposition = 0;
        LONG err = walk.key.Create(walk.hkParent, token, KEY_ALL_ACCESS, &dwDisposition);
        bNewKey = err == ERROR_SUCCESS && dwDisposition == REG_CREATED_NEW_KEY;
        if (Journalling()) bNewKey ? m_pUndo->Made() : m_pUndo->Dropped();
        if (err != ERROR_SUCCESS) err = walk.key.Open(walk.hkParent, token, KEY_READ);
        if (err != ERROR_SUCCESS) return DISP_E_EXCEPTION;
    }

    HRESULT hr = NextToken(token);
    if (SUCCEEDED(hr) && token[0] == L'=') {
        hr = AddValue(walk.key.Get(), nullptr, token, Journalling() && !bNewKey ? &strKeyPath : nullptr);
    }
    if (FAILED(hr) || !IsBlockOpen(token)) return hr;

    const bool bWasInNewKey = m_bInNewKey;
    const bool bJournalled = Journalling();
    m_bInNewKey = bWasInNewKey || bNewKey;
    std::wstring strParentPath;
    if (bJournalled) {
        strParentPath.swap(m_strPath);
        m_strPath = std::move(strKeyPath);
    }
    hr = WalkBlock(token, walk.key.Get(), Recovery::Off);
    if (bJournalled) m_strPath.swap(strParentPath);
    m_bInNewKey = bWasInNewKey;
    if (FAILED(hr)) return hr;
    return NextToken(token);
}

HRESULT RegistryWalker::UnregisterKeyEntry(TokenBuffer& token, BlockWalk& walk, bool bDeleteEntry) {
    if (walk.recovery == Recovery::Off) {
        // Value access as well, so that the values of a key that stays can be
        // deleted; reading alone where that is refused. A missing key puts the
        // walk into recovery.
        LONG err = walk.key.Open(walk.hkParent, token, KEY_READ | KEY_SET_VALUE);
        if (err == ERROR_ACCESS_DENIED) err = walk.key.Open(walk.hkParent, token, KEY_READ);
        if (err != ERROR_SUCCESS) walk.recovery = Recovery::ReadingPast;
    }
    wchar_t szName[kNameBufferSize];
    lstrcpynW(szName, token, kNameBufferSize);  // longer names are cut (the registry holds none)

    bool bSubKeys = false, bNamedValues = false;
    if (walk.recovery == Recovery::Off) QueryContents(walk.key.Get(), bSubKeys, bNamedValues);

    HRESULT hr = NextToken(token);
    if (SUCCEEDED(hr)) hr = SkipAssignment(token);
    if (FAILED(hr)) return hr;
    const bool bBlock = IsBlockOpen(token);
    if (bBlock && bDeleteEntry) return DISP_E_EXCEPTION;

    if (walk.recovery == Recovery::Off && !bSubKeys && !bNamedValues) {
        // An empty key: it goes now; its block is only read past.
        if (walk.key.Close() != ERROR_SUCCESS) return DISP_E_EXCEPTION;
        if (!walk.bNoRemove) DeleteKeyUnlessLink(walk.hkParent, szName);
        if (!bBlock) return S_OK;
        hr = WalkBlock(token, nullptr, Recovery::ReadingPast);
        return SUCCEEDED(hr) ? NextToken(token) : hr;
    }

    if (bBlock) {
        hr = WalkBlock(token, walk.key.Get(), walk.recovery);
        if (FAILED(hr)) return hr;
    }
    if (walk.recovery == Recovery::ReadingPast) {
        // Recovery ends after the first block walked in it.
        if (!bBlock) return S_OK;
        walk.recovery = walk.entered;
        return NextToken(token);
    }
    // Without subkeys before the block there are none after it: the pass only deletes.
    if (bBlock && bSubKeys) bSubKeys = HasSubKeys(walk.key.Get());
    if (!bSubKeys) {
        if (walk.key.Close() != ERROR_SUCCESS) return DISP_E_EXCEPTION;
        if (!walk.bNoRemove) DeleteKeyUnlessLink(walk.hkParent, szName);
    }
    return bBlock ? NextToken(token) : S_OK;
}

HRESULT RegistryWalker::WalkEntry(TokenBuffer& token, BlockWalk& walk) {
    HRESULT hr = S_OK;
    bool bDeleteEntry = false;
    if (EqualNoCase(token, L"ForceRemove") || (bDeleteEntry = EqualNoCase(token, L"Delete"))) {
        hr = NextToken(token);
        if (FAILED(hr)) return hr;
        if (ReadsAsRegister()) {
            if (!IsKeyName(token)) return DISP_E_EXCEPTION;
            if (m_pass == ScriptPass::Register && !IsNeverDeleteName(token)) {
                hr = DeleteTree(walk.hkParent, token);
                if (FAILED(hr)) return hr;
            }
            if (bDeleteEntry) {
                hr = NextToken(token);
                if (SUCCEEDED(hr)) hr = SkipAssignment(token);
                if (SUCCEEDED(hr) && IsBlockOpen(token)) hr = DISP_E_EXCEPTION;
                return hr;
            }
        }
        // Otherwise the name is the token in hand of an ordinary key entry.
    }
    if (EqualNoCase(token, L"NoRemove")) {
        walk.bNoRemove = true;
        hr = NextToken(token);
        if (FAILED(hr)) return hr;
    }
    if (EqualNoCase(token, L"Val")) {
        hr = NextToken(token);
        if (FAILED(hr)) return hr;
        if (TextLength(token) >= kNameBufferSize) return DISP_E_EXCEPTION;
        wchar_t szValueName[kNameBufferSize];
        lstrcpynW(szValueName, token, kNameBufferSize);
        hr = NextToken(token);
        if (FAILED(hr)) return hr;
        if (token[0] != L'=') return DISP_E_EXCEPTION;
        if (ReadsAsRegister()) {
            hr = AddValue(walk.hkParent, szValueName, token, Journalling() ? &m_strPath : nullptr);
        } else {
            if (walk.recovery == Recovery::Off) RegDeleteValueW(walk.hkParent, szValueName);
            hr = SkipAssignment(token);
        }
        if (SUCCEEDED(hr) && IsBlockOpen(token)) hr = DISP_E_EXCEPTION;
        return hr;
    }
    if (!IsKeyName(token)) return DISP_E_EXCEPTION;
    return ReadsAsRegister() ? RegisterKeyEntry(token, walk) : UnregisterKeyEntry(token, walk, bDeleteEntry);
}

HRESULT RegistryWalker::WalkBlock(TokenBuffer& token, HKEY hkParent, Recovery recovery) {
    if (m_nDepth >= kMaxBlockDepth) return DISP_E_EXCEPTION;
    ++m_nDepth;
    ScopeExit leave([this] { --m_nDepth; });

    BlockWalk walk(hkParent, recovery);
    HRESULT hr = NextToken(token);
    while (SUCCEEDED(hr) && token[0] != L'}') hr = WalkEntry(token, walk);
    return hr;
}

}  // namespace

// ---- tables ----

DWORD LookUpValueType(const wchar_t* pszLetter) {
    static const struct {
        const wchar_t* pszLetter;
        DWORD dwType;
    } kValueTypes[] = {{L"S", REG_SZ}, {L"D", REG_DWORD}, {L"B", REG_BINARY}};
    for (const auto& type : kValueTypes) {
        if (EqualNoCase(pszLetter, type.pszLetter)) return type.dwType;
    }
    return REG_NONE;
}

// ---- applying texts and resources ----

namespace {

// Reads a root block's name and its "{"; DISP_E_EXCEPTION when either is not there.
HRESULT ReadRootBlockStart(ScriptParser& parser, TokenBuffer& token, HKEY& hkRoot) {
    HRESULT hr = parser.NextToken(token);
    if (FAILED(hr)) return hr;
    hkRoot = LookUpRootKey(token);
    if (!hkRoot) return DISP_E_EXCEPTION;
    hr = parser.NextToken(token);
    if (FAILED(hr)) return hr;
    return token[0] == L'{' ? S_OK : DISP_E_EXCEPTION;
}

// Every root block of the text, each walked in the given pass.
HRESULT WalkRootBlocks(ScriptParser& parser, RegistryWalker& walker, ScriptPass pass, Recovery recovery,
                       RegistryUndo* pUndo) {
    TokenBuffer token;
    while (!parser.AtEnd()) {
        HKEY hkRoot = nullptr;
        HRESULT hr = ReadRootBlockStart(parser, token, hkRoot);
        if (FAILED(hr)) return hr;
        hr = walker.WalkRootBlock(token, hkRoot, pass, recovery, pUndo);
        if (FAILED(hr)) return hr;
        parser.SkipWhiteSpace();
    }
    return S_OK;
}

HRESULT WalkRootBlocksOrOutOfMemory(ScriptParser& parser, RegistryWalker& walker, ScriptPass pass,
                                    Recovery recovery, RegistryUndo* pUndo) {
    try {
        return WalkRootBlocks(parser, walker, pass, recovery, pUndo);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The pass over the expanded text. After a register pass whose undo could
// not put everything back, hrPassFailure is the failure that stopped it and
// left names what is left changed.
HRESULT ApplyExpandedText(ScriptParser& parser, int bRegister, HRESULT& hrPassFailure,
                          std::vector<std::wstring>& left) {
    RegistryWalker walker(parser);
    const ScriptChar* pStart = parser.Position();
    if (!bRegister) {
        // The whole script is read first in recovery, which touches nothing,
        // so that a fault of the script removes nothing. What the pass then
        // removed before the registry stopped it stays removed.
        HRESULT hr = WalkRootBlocksOrOutOfMemory(parser, walker, ScriptPass::Unregister, Recovery::ReadingPast, nullptr);
        if (FAILED(hr)) return hr;
        parser.Rewind(pStart);
        return WalkRootBlocksOrOutOfMemory(parser, walker, ScriptPass::Unregister, Recovery::Off, nullptr);
    }

    // The register pass is all or nothing. The whole script is read and
    // checked first, so that a fault of the script leaves the registry
    // untouched. The walk then records every change it makes to what was
    // there before it, and a walk that the registry stops (or that runs out
    // of memory) is taken back whole, earlier root blocks included: keys it
    // made go, values it wrote return to what they were, and trees that
    // "ForceRemove" and "Delete" removed come back.
    HRESULT hr = WalkRootBlocksOrOutOfMemory(parser, walker, ScriptPass::Check, Recovery::Off, nullptr);
    if (FAILED(hr)) return hr;
    parser.Rewind(pStart);
    RegistryUndo undo;
    hr = WalkRootBlocksOrOutOfMemory(parser, walker, ScriptPass::Register, Recovery::Off, &undo);
    if (SUCCEEDED(hr)) return hr;
    if (!undo.TakeBack(left)) {
        hrPassFailure = hr;
        // Its own code: the caller must not read "the registry is as it was".
        hr = HRESULT_FROM_WIN32(ERROR_CAN_NOT_COMPLETE);
    }
    return hr;
}

}  // namespace

HRESULT CRegistryScript::ApplyText(const ScriptChar* pszText, int bRegister) {
    m_hrPassFailure = S_OK;
    m_leftChanged.clear();
    if (!pszText) return Traced(L"CRegistryScript::ApplyText", E_INVALIDARG);
    ScriptParser parser(*this);
    ExpandedText expanded;
    HRESULT hr = parser.ExpandReplacements(pszText, &expanded.p);
    if (SUCCEEDED(hr)) {
        parser.Start(expanded.p);
        hr = ApplyExpandedText(parser, bRegister, m_hrPassFailure, m_leftChanged);
    }
    return Traced(L"CRegistryScript::ApplyText", hr);
}

HRESULT CRegistryScript::ApplyResource(const ScriptChar* pszModulePath, unsigned short nResourceId, int bRegister) {
    // ApplyText traces its own failures; those of loading are traced here.
    const UniqueHModule module(LoadLibraryExW(pszModulePath, nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!module) return Traced(L"CRegistryScript::ApplyResource", LastErrorResult());
    HRSRC hResource = FindResourceW(module.get(), MAKEINTRESOURCEW(nResourceId), L"REGISTRY");
    HGLOBAL hData = hResource ? LoadResource(module.get(), hResource) : nullptr;
    const char* pBytes = hData ? static_cast<const char*>(LockResource(hData)) : nullptr;
    if (!pBytes) return Traced(L"CRegistryScript::ApplyResource", LastErrorResult());

    // The text ends at the first zero byte or at the resource's end; the
    // resource need not hold a zero.
    const DWORD cbSize = SizeofResource(module.get(), hResource);
    DWORD cbText = 0;
    while (cbText < cbSize && pBytes[cbText]) ++cbText;
    std::vector<wchar_t> text;
    try {
        text.resize(static_cast<size_t>(cbText) + 1);
    } catch (const std::bad_alloc&) {
        return Traced(L"CRegistryScript::ApplyResource", E_OUTOFMEMORY);
    }
    if (cbText > 0) {
        const int cch = MultiByteToWideChar(CP_ACP, 0, pBytes, static_cast<int>(cbText), text.data(),
                                            static_cast<int>(cbText));
        if (cch <= 0) return Traced(L"CRegistryScript::ApplyResource", LastErrorResult());
        text[cch] = 0;
    }
    return ApplyText(text.data(), bRegister);
}

HRESULT ApplyScriptResource(HMODULE hModule, WORD nResourceId, BOOL bRegister) {
    wchar_t szPath[MAX_PATH];
    const DWORD cchPath = GetModuleFileNameW(hModule, szPath, MAX_PATH);
    // A cut path would name another file, in the registry and as the file to read.
    if (cchPath == 0 || cchPath >= MAX_PATH) return Traced(L"ApplyScriptResource", LastErrorResult());

    // Apostrophes doubled, so that '%MODULE%' in a quoted token gives the path unchanged.
    wchar_t szModule[2 * MAX_PATH];
    size_t n = 0;
    for (const wchar_t* p = szPath; *p; ++p) {
        szModule[n++] = *p;
        if (*p == L'\'') szModule[n++] = L'\'';
    }
    szModule[n] = 0;

    CRegistryScript script;
    script.AddReplacement(L"Module", szModule);
    const HRESULT hr = script.ApplyResource(szPath, nResourceId, bRegister);
    script.ClearReplacements();
    return hr;
}
