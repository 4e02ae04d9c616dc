// The registry script interpreter's registry layer (see script_apply.h).
#include "registration/script_apply.h"

#include <oleauto.h>

#include <new>
#include <string>
#include <vector>

#include "base/trace.h"
#include "registration/registry_undo.h"

namespace {

constexpr size_t kNameBufferSize = 260;      // value names, remembered key names
constexpr size_t kSubKeyNameSize = 256;      // subkey names met while deleting a tree
constexpr size_t kValueNameProbeSize = 4096;  // a key's only value, when looking for named values

bool IsBlockOpen(const wchar_t* pszToken) { return pszToken[0] == L'{' && pszToken[1] == 0; }
bool HasBackslash(const wchar_t* pszToken) { return wcschr(pszToken, L'\\') != nullptr; }
bool IsNeverDeleteName(const wchar_t* pszName) {
    return EqualNoCase(pszName, L"CLSID") || EqualNoCase(pszName, L"TYPELIB");
}

std::wstring JoinPath(const std::wstring& strParent, const wchar_t* pszName) {
    return strParent.empty() ? std::wstring(pszName) : strParent + L'\\' + pszName;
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

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return 0;
}

HRESULT LastErrorResult() {
    const DWORD err = GetLastError();
    // A failure must not read as success when the system left no code.
    return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
}

// The block walks of one run over a script: reads the text through the
// parser's tokens and applies each entry to the registry. The token buffer
// holds the token in hand on entry to each operation and the next
// unprocessed token on return.
class RegistryWalker {
public:
    explicit RegistryWalker(ScriptParser& parser) : m_parser(parser) {}

    // One root block, its "{" in hand, below the predefined key hkRoot. A
    // check reads and checks the block and touches nothing; a register walk
    // records in the undo journal what it changes in parts of the registry
    // that were there before it.
    HRESULT CheckRootBlock(TokenBuffer& token, HKEY hkRoot);
    HRESULT RegisterRootBlock(TokenBuffer& token, HKEY hkRoot, RegistryUndo& undo);
    HRESULT UnregisterRootBlock(TokenBuffer& token, HKEY hkRoot);

private:
    HRESULT ParseBlock(TokenBuffer& token, HKEY hkParent, int bRegister, int bRecover);
    HRESULT AddValue(HKEY hKey, const wchar_t* pszValueName, TokenBuffer& token);
    HRESULT SkipAssignment(TokenBuffer& token);
    HRESULT RegisterKeyEntry(TokenBuffer& token, HKEY hkParent, RegistryKey& key);
    HRESULT UnregisterKeyEntry(TokenBuffer& token, HKEY hkParent, RegistryKey& key, bool bDelete,
                               bool bDeleteEntry, bool& bRecover, bool bRecoverEntered);
    HRESULT NextToken(TokenBuffer& token) { return m_parser.NextToken(token); }
    // Changes below a key that the pass made need no record: the key's own record covers them.
    bool Journalling() const { return m_pUndo != nullptr && !m_bInNewKey; }

    ScriptParser& m_parser;
    bool m_bCheckOnly = false;  // read and check the block, touch nothing
    bool m_bInNewKey = false;   // the walk's parent key was made by this walk
    unsigned m_nDepth = 0;
    HKEY m_hkRoot = nullptr;
    std::wstring m_strPath;  // the walk's parent key below the root key, while journalling
    RegistryUndo* m_pUndo = nullptr;
};

HRESULT RegistryWalker::CheckRootBlock(TokenBuffer& token, HKEY hkRoot) {
    m_bCheckOnly = true;
    const HRESULT hr = ParseBlock(token, hkRoot, TRUE, FALSE);
    m_bCheckOnly = false;
    return hr;
}

HRESULT RegistryWalker::RegisterRootBlock(TokenBuffer& token, HKEY hkRoot, RegistryUndo& undo) {
    m_pUndo = &undo;
    m_hkRoot = hkRoot;
    m_strPath.clear();
    const HRESULT hr = ParseBlock(token, hkRoot, TRUE, FALSE);
    m_pUndo = nullptr;
    return hr;
}

HRESULT RegistryWalker::UnregisterRootBlock(TokenBuffer& token, HKEY hkRoot) {
    return ParseBlock(token, hkRoot, FALSE, FALSE);
}

HRESULT RegistryWalker::SkipAssignment(TokenBuffer& token) {
    if (token[0] != L'=') return S_OK;
    HRESULT hr = NextToken(token);  // the type letter, not looked up
    if (SUCCEEDED(hr)) hr = NextToken(token);  // the value text
    if (SUCCEEDED(hr)) hr = NextToken(token);
    return hr;
}

HRESULT RegistryWalker::AddValue(HKEY hKey, const wchar_t* pszValueName, TokenBuffer& token) {
    HRESULT hr = NextToken(token);
    if (FAILED(hr)) return hr;
    const DWORD dwType = LookUpValueType(token);
    if (dwType == REG_NONE) return DISP_E_EXCEPTION;
    hr = NextToken(token);
    if (FAILED(hr)) return hr;

    const bool bWrite = !m_bCheckOnly;
    const size_t nLength = TextLength(token);
    // The outcome of a write is not consulted: a value that cannot be
    // written does not stop the pass.
    switch (dwType) {
    case REG_SZ:
        if (bWrite) {
            RegSetValueExW(hKey, pszValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(token),
                           static_cast<DWORD>((nLength + 1) * sizeof(wchar_t)));
        }
        break;
    case REG_DWORD: {
        ULONG ulValue = 0;
        hr = VarUI4FromStr(token, 0, 0, &ulValue);
        if (FAILED(hr)) return hr;
        DWORD dwValue = ulValue;
        if (bWrite) {
            RegSetValueExW(hKey, pszValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof(dwValue));
        }
        break;
    }
    case REG_BINARY: {
        if (nLength % 2 != 0) return E_FAIL;
        BYTE bytes[kTokenBufferSize / 2];
        for (size_t i = 0; i < nLength / 2; ++i) {
            bytes[i] = static_cast<BYTE>(HexDigit(token[2 * i]) << 4 | HexDigit(token[2 * i + 1]));
        }
        if (bWrite) RegSetValueExW(hKey, pszValueName, 0, REG_BINARY, bytes, static_cast<DWORD>(nLength / 2));
        break;
    }
    }
    return NextToken(token);
}

HRESULT RegistryWalker::RegisterKeyEntry(TokenBuffer& token, HKEY hkParent, RegistryKey& key) {
    bool bNewKey = false;
    std::wstring strKeyPath;  // kept only while journalling, for undo records below this key
    if (!m_bCheckOnly) {
        // Creating opens a key that exists (one call instead of an open that
        // fails first); a key that refuses full access is opened for reading.
        DWORD dwDisposition = 0;
        LONG err = key.Create(hkParent, token, KEY_ALL_ACCESS, &dwDisposition);
        if (err != ERROR_SUCCESS) err = key.Open(hkParent, token, KEY_READ);
        if (err != ERROR_SUCCESS) return DISP_E_EXCEPTION;
        bNewKey = dwDisposition == REG_CREATED_NEW_KEY;
        if (Journalling()) {
            strKeyPath = JoinPath(m_strPath, token);
            if (bNewKey) m_pUndo->KeyMade(m_hkRoot, strKeyPath);
        }
    }

    HRESULT hr = NextToken(token);
    if (SUCCEEDED(hr) && token[0] == L'=') {
        if (Journalling() && !bNewKey) m_pUndo->ValueWriting(m_hkRoot, strKeyPath, key.Get(), nullptr);
        hr = AddValue(key.Get(), nullptr, token);
    }
    if (FAILED(hr) || !IsBlockOpen(token)) return hr;

    const bool bWasInNewKey = m_bInNewKey;
    m_bInNewKey = bWasInNewKey || bNewKey;
    std::wstring strParentPath;
    if (Journalling()) {
        strParentPath.swap(m_strPath);
        m_strPath = std::move(strKeyPath);
    }
    hr = ParseBlock(token, key.Get(), TRUE, FALSE);
    if (Journalling()) m_strPath.swap(strParentPath);
    m_bInNewKey = bWasInNewKey;
    if (FAILED(hr)) return hr;
    return NextToken(token);
}

HRESULT RegistryWalker::UnregisterKeyEntry(TokenBuffer& token, HKEY hkParent, RegistryKey& key, bool bDelete,
                                           bool bDeleteEntry, bool& bRecover, bool bRecoverEntered) {
    if (!bRecover) {
        // Value access as well, so that the values of a key that stays can be
        // deleted; reading alone where that is refused. A missing key puts the
        // walk into recovery.
        LONG err = key.Open(hkParent, token, KEY_READ | KEY_SET_VALUE);
        if (err == ERROR_ACCESS_DENIED) err = key.Open(hkParent, token, KEY_READ);
        if (err != ERROR_SUCCESS) bRecover = true;
    }
    wchar_t szName[kNameBufferSize];
    lstrcpynW(szName, token, kNameBufferSize);  // longer names are cut (the registry holds none)

    bool bSubKeys = false, bNamedValues = false;
    if (!bRecover) QueryContents(key.Get(), bSubKeys, bNamedValues);

    HRESULT hr = NextToken(token);
    if (SUCCEEDED(hr)) hr = SkipAssignment(token);
    if (FAILED(hr)) return hr;
    const bool bBlock = IsBlockOpen(token);
    if (bBlock && bDeleteEntry) return DISP_E_EXCEPTION;

    if (!bRecover && !bSubKeys && !bNamedValues) {
        // An empty key: it goes now; its block is only read past.
        if (key.Close() != ERROR_SUCCESS) return DISP_E_EXCEPTION;
        if (bDelete) RegDeleteKeyW(hkParent, szName);
        if (!bBlock) return S_OK;
        hr = ParseBlock(token, nullptr, FALSE, TRUE);
        return SUCCEEDED(hr) ? NextToken(token) : hr;
    }

    if (bBlock) {
        hr = ParseBlock(token, key.Get(), FALSE, bRecover);
        if (FAILED(hr)) return hr;
    }
    if (bRecover) {
        // Recovery ends after the first block walked in it.
        if (!bBlock) return S_OK;
        bRecover = bRecoverEntered;
        return NextToken(token);
    }
    // Without subkeys before the block there are none after it: the pass only deletes.
    if (bBlock && bSubKeys) bSubKeys = HasSubKeys(key.Get());
    if (!bSubKeys) {
        if (key.Close() != ERROR_SUCCESS) return DISP_E_EXCEPTION;
        if (bDelete) RegDeleteKeyW(hkParent, szName);
    }
    return bBlock ? NextToken(token) : S_OK;
}

HRESULT RegistryWalker::ParseBlock(TokenBuffer& token, HKEY hkParent, int bRegister, int bRecover) {
    if (m_nDepth >= kMaxBlockDepth) return DISP_E_EXCEPTION;
    ++m_nDepth;
    ScopeExit leave([this] { --m_nDepth; });

    RegistryKey key;  // the walk's current key
    bool bDelete = true;
    const bool bRecoverEntered = bRecover != 0;
    bool bRecovering = bRecoverEntered;
    wchar_t szValueName[kNameBufferSize];

    HRESULT hr = NextToken(token);
    while (SUCCEEDED(hr) && token[0] != L'}') {
        bool bDeleteEntry = false;
        if (EqualNoCase(token, L"ForceRemove") || (bDeleteEntry = EqualNoCase(token, L"Delete"))) {
            hr = NextToken(token);
            if (FAILED(hr)) break;
            if (bRegister) {
                if (HasBackslash(token)) return DISP_E_EXCEPTION;
                if (!m_bCheckOnly && !IsNeverDeleteName(token)) {
                    if (Journalling()) m_pUndo->TreeDeleting(m_hkRoot, JoinPath(m_strPath, token), hkParent, token);
                    RegistryKey parent;
                    parent.Attach(hkParent);
                    parent.DeleteTree(token);
                }
                if (bDeleteEntry) {
                    hr = NextToken(token);
                    if (SUCCEEDED(hr)) hr = SkipAssignment(token);
                    if (SUCCEEDED(hr) && IsBlockOpen(token)) hr = DISP_E_EXCEPTION;
                    continue;
                }
            }
            // Otherwise the name is the token in hand of an ordinary key entry.
        }
        if (EqualNoCase(token, L"NoRemove")) {
            bDelete = false;  // for the rest of this block
            hr = NextToken(token);
            if (FAILED(hr)) break;
        }
        if (EqualNoCase(token, L"Val")) {
            hr = NextToken(token);
            if (FAILED(hr)) break;
            if (TextLength(token) >= kNameBufferSize) return DISP_E_EXCEPTION;
            lstrcpynW(szValueName, token, kNameBufferSize);
            hr = NextToken(token);
            if (FAILED(hr)) break;
            if (token[0] != L'=') return DISP_E_EXCEPTION;
            if (bRegister) {
                if (Journalling()) m_pUndo->ValueWriting(m_hkRoot, m_strPath, hkParent, szValueName);
                hr = AddValue(hkParent, szValueName, token);
            } else {
                if (!bRecovering) RegDeleteValueW(hkParent, szValueName);
                hr = SkipAssignment(token);
            }
            if (SUCCEEDED(hr) && IsBlockOpen(token)) hr = DISP_E_EXCEPTION;
            continue;
        }
        if (HasBackslash(token)) return DISP_E_EXCEPTION;
        hr = bRegister ? RegisterKeyEntry(token, hkParent, key)
                       : UnregisterKeyEntry(token, hkParent, key, bDelete, bDeleteEntry, bRecovering, bRecoverEntered);
    }
    return hr;
}

}  // namespace

// ---- RegistryKey ----

void RegistryKey::Attach(HKEY hKey) {
    m_owned.reset();
    m_hAttached = hKey;
}

HKEY RegistryKey::Detach() {
    // Ownership passes to the caller.
    HKEY hKey = m_owned ? m_owned.release() : m_hAttached;
    m_hAttached = nullptr;
    return hKey;
}

LONG RegistryKey::Open(HKEY hkParent, const wchar_t* pszName, REGSAM samDesired) {
    UniqueHKey opened;
    const LONG err = RegOpenKeyExW(hkParent, pszName, 0, samDesired, opened.put());
    if (err != ERROR_SUCCESS) return err;
    m_owned = std::move(opened);
    m_hAttached = nullptr;
    return ERROR_SUCCESS;
}

LONG RegistryKey::Create(HKEY hkParent, const wchar_t* pszName, REGSAM samDesired, DWORD* pdwDisposition) {
    UniqueHKey created;
    const LONG err = RegCreateKeyExW(hkParent, pszName, 0, nullptr, REG_OPTION_NON_VOLATILE, samDesired, nullptr,
                                     created.put(), pdwDisposition);
    if (err != ERROR_SUCCESS) return err;
    m_owned = std::move(created);
    m_hAttached = nullptr;
    return ERROR_SUCCESS;
}

LONG RegistryKey::Close() {
    m_hAttached = nullptr;
    // Closed by hand rather than by the owner's reset: the unregister pass
    // needs the result.
    return m_owned ? RegCloseKey(m_owned.release()) : ERROR_SUCCESS;
}

LONG RegistryKey::DeleteTree(const wchar_t* pszName) const {
    // Depth first without recursion, so that no tree is too deep for the
    // stack. Each level holds its key open until the level is deleted.
    struct Level {
        UniqueHKey key;
        std::wstring strName;
    };
    try {
        std::vector<Level> levels;
        UniqueHKey top;
        LONG err = RegOpenKeyExW(Get(), pszName, 0, KEY_READ | KEY_WRITE, top.put());
        if (err != ERROR_SUCCESS) return err;
        levels.push_back(Level{std::move(top), pszName});
        wchar_t szSubKey[kSubKeyNameSize];
        while (!levels.empty()) {
            DWORD cchSubKey = kSubKeyNameSize;
            err = RegEnumKeyExW(levels.back().key.get(), 0, szSubKey, &cchSubKey, nullptr, nullptr, nullptr, nullptr);
            if (err == ERROR_SUCCESS) {
                UniqueHKey sub;
                err = RegOpenKeyExW(levels.back().key.get(), szSubKey, 0, KEY_READ | KEY_WRITE, sub.put());
                if (err != ERROR_SUCCESS) return err;
                levels.push_back(Level{std::move(sub), szSubKey});
                continue;
            }
            // No subkey left: this level goes.
            const std::wstring strName = std::move(levels.back().strName);
            levels.pop_back();
            err = RegDeleteKeyW(levels.empty() ? Get() : levels.back().key.get(), strName.c_str());
            if (err != ERROR_SUCCESS) return err;
        }
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// ---- tables ----

HKEY LookUpRootKey(const wchar_t* pszName) {
    static const struct {
        const wchar_t* pszShort;
        const wchar_t* pszLong;
        HKEY hKey;
    } kRootKeys[] = {
        {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {L"HKU", L"HKEY_USERS", HKEY_USERS},
        {L"HKPD", L"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
        {L"HKDD", L"HKEY_DYN_DATA", HKEY_DYN_DATA},
        {L"HKCC", L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    for (const auto& root : kRootKeys) {
        if (EqualNoCase(pszName, root.pszShort) || EqualNoCase(pszName, root.pszLong)) return root.hKey;
    }
    return nullptr;
}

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

// Every root block of the text, each walked with bRegister. A check walk
// touches nothing; a register walk records its changes in undo.
HRESULT WalkRootBlocks(ScriptParser& parser, RegistryWalker& walker, int bRegister, bool bCheck,
                       RegistryUndo* pUndo) {
    TokenBuffer token;
    while (!parser.AtEnd()) {
        HKEY hkRoot = nullptr;
        HRESULT hr = ReadRootBlockStart(parser, token, hkRoot);
        if (FAILED(hr)) return hr;
        if (!bRegister) hr = walker.UnregisterRootBlock(token, hkRoot);
        else if (bCheck) hr = walker.CheckRootBlock(token, hkRoot);
        else hr = walker.RegisterRootBlock(token, hkRoot, *pUndo);
        if (FAILED(hr)) return hr;
        parser.SkipWhiteSpace();
    }
    return S_OK;
}

HRESULT ApplyExpandedText(ScriptParser& parser, int bRegister) {
    RegistryWalker walker(parser);
    if (!bRegister) {
        // What the unregister pass removed before a failure stays removed.
        try {
            return WalkRootBlocks(parser, walker, FALSE, false, nullptr);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    // The register pass is all or nothing. The whole script is read and
    // checked first, so that a fault of the script leaves the registry
    // untouched. The walk then records every change it makes to what was
    // there before it, and a walk that the registry stops (or that runs out
    // of memory) is taken back whole, earlier root blocks included: keys it
    // made go, values it wrote return to what they were, and trees that
    // "ForceRemove" and "Delete" removed come back.
    const ScriptChar* pStart = parser.Position();
    HRESULT hr;
    try {
        hr = WalkRootBlocks(parser, walker, TRUE, true, nullptr);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) return hr;
    parser.Rewind(pStart);
    RegistryUndo undo;
    try {
        hr = WalkRootBlocks(parser, walker, TRUE, false, &undo);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) undo.TakeBack();
    return hr;
}

}  // namespace

HRESULT CRegistryScript::ApplyText(const ScriptChar* pszText, int bRegister) {
    if (!pszText) return Traced(L"CRegistryScript::ApplyText", E_INVALIDARG);
    ScriptParser parser(*this);
    ExpandedText expanded;
    HRESULT hr = parser.ExpandReplacements(pszText, &expanded.p);
    if (SUCCEEDED(hr)) {
        parser.Start(expanded.p);
        hr = ApplyExpandedText(parser, bRegister);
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
