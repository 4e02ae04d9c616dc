// The registry script interpreter's registry layer (see script_apply.h).
#include "registration/script_apply.h"

#include <oleauto.h>

#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kNameBufferSize = 260;      // value names, remembered key names
constexpr size_t kSubKeyNameSize = 256;      // subkey names met while deleting a tree
constexpr size_t kValueNameProbeSize = 4096;  // a key's only value, when looking for named values

// One change of a register walk to an existing part of the registry, so that
// a failed walk can be taken back: a key the walk made (with everything the
// walk put below it), or a value as it was before the walk wrote it.
struct UndoRecord {
    bool bKey = false;
    std::wstring strPath;  // below the root key
    bool bNamed = false;   // false: the key's default value
    std::wstring strName;
    bool bExisted = false;
    DWORD dwType = REG_NONE;
    std::vector<BYTE> data;
};

}  // namespace

// The registry side of one run: the root block in hand and what the walk
// needs besides its own position.
struct WalkState {
    HKEY hkRoot = nullptr;
    bool bValidateOnly = false;  // read and check the block, touch nothing
    bool bInNewKey = false;      // the walk's parent key was made by this walk
    unsigned nDepth = 0;
    std::wstring strPath;  // the walk's parent key below hkRoot, while journalling
    std::vector<UndoRecord>* pJournal = nullptr;
};

namespace {

bool IsBlockOpen(const wchar_t* pszToken) { return pszToken[0] == L'{' && pszToken[1] == 0; }
bool HasBackslash(const wchar_t* pszToken) { return wcschr(pszToken, L'\\') != nullptr; }
bool IsNeverDeleteName(const wchar_t* pszName) {
    return EqualNoCase(pszName, L"CLSID") || EqualNoCase(pszName, L"TYPELIB");
}

std::wstring JoinPath(const std::wstring& strParent, const wchar_t* pszName) {
    return strParent.empty() ? std::wstring(pszName) : strParent + L'\\' + pszName;
}

// One query answers both tests of the unregister pass.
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

void RecordKey(WalkState& walk, const std::wstring& strPath) {
    UndoRecord record;
    record.bKey = true;
    record.strPath = strPath;
    walk.pJournal->push_back(std::move(record));
}

void RecordValue(WalkState& walk, HKEY hKey, const std::wstring& strPath, const wchar_t* pszName) {
    UndoRecord record;
    record.strPath = strPath;
    record.bNamed = pszName != nullptr;
    if (pszName) record.strName = pszName;
    DWORD cb = 0;
    LONG err = RegQueryValueExW(hKey, pszName, nullptr, &record.dwType, nullptr, &cb);
    while (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) {
        record.data.resize(cb);
        err = RegQueryValueExW(hKey, pszName, nullptr, &record.dwType, record.data.data(), &cb);
        if (err == ERROR_SUCCESS) {
            record.data.resize(cb);
            record.bExisted = true;
            break;
        }
    }
    // A value that cannot be read is left alone by the undo.
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return;
    walk.pJournal->push_back(std::move(record));
}

// Newest first: values come back, keys the walk made go with their contents.
void TakeBack(HKEY hkRoot, std::vector<UndoRecord>& journal) {
    RegistryKey root;
    root.Attach(hkRoot);
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        if (it->bKey) {
            root.DeleteTree(it->strPath.c_str());
            continue;
        }
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(hkRoot, it->strPath.c_str(), 0, KEY_SET_VALUE, &hKey) != ERROR_SUCCESS) continue;
        const wchar_t* pszName = it->bNamed ? it->strName.c_str() : nullptr;
        if (it->bExisted) {
            RegSetValueExW(hKey, pszName, 0, it->dwType, it->data.data(), static_cast<DWORD>(it->data.size()));
        } else {
            RegDeleteValueW(hKey, pszName);
        }
        RegCloseKey(hKey);
    }
    root.Detach();
    journal.clear();
}

struct DepthGuard {
    explicit DepthGuard(unsigned& n) : m_n(n) { ++m_n; }
    ~DepthGuard() { --m_n; }
    unsigned& m_n;
};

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

}  // namespace

// ---- RegistryKey ----

void RegistryKey::Attach(HKEY hKey) {
    Close();
    m_hKey = hKey;
    m_bOwned = false;
}

HKEY RegistryKey::Detach() {
    HKEY hKey = m_hKey;
    m_hKey = nullptr;
    m_bOwned = false;
    return hKey;
}

LONG RegistryKey::Open(HKEY hkParent, const wchar_t* pszName, REGSAM samDesired) {
    HKEY hKey = nullptr;
    const LONG err = RegOpenKeyExW(hkParent, pszName, 0, samDesired, &hKey);
    if (err != ERROR_SUCCESS) return err;
    Close();
    m_hKey = hKey;
    m_bOwned = true;
    return ERROR_SUCCESS;
}

LONG RegistryKey::Create(HKEY hkParent, const wchar_t* pszName, REGSAM samDesired, DWORD* pdwDisposition) {
    HKEY hKey = nullptr;
    const LONG err = RegCreateKeyExW(hkParent, pszName, 0, nullptr, REG_OPTION_NON_VOLATILE, samDesired, nullptr,
                                     &hKey, pdwDisposition);
    if (err != ERROR_SUCCESS) return err;
    Close();
    m_hKey = hKey;
    m_bOwned = true;
    return ERROR_SUCCESS;
}

LONG RegistryKey::Close() {
    LONG err = ERROR_SUCCESS;
    if (m_hKey && m_bOwned) err = RegCloseKey(m_hKey);
    m_hKey = nullptr;
    m_bOwned = false;
    return err;
}

LONG RegistryKey::DeleteTree(const wchar_t* pszName) const {
    // Depth first without recursion, so that no tree is too deep for the stack.
    struct Level {
        HKEY hKey;
        std::wstring strName;
    };
    try {
        std::vector<Level> levels;
        HKEY hKey = nullptr;
        LONG err = RegOpenKeyExW(m_hKey, pszName, 0, KEY_READ | KEY_WRITE, &hKey);
        if (err != ERROR_SUCCESS) return err;
        levels.push_back(Level{hKey, pszName});
        wchar_t szSubKey[kSubKeyNameSize];
        while (!levels.empty()) {
            DWORD cchSubKey = kSubKeyNameSize;
            err = RegEnumKeyExW(levels.back().hKey, 0, szSubKey, &cchSubKey, nullptr, nullptr, nullptr, nullptr);
            if (err == ERROR_SUCCESS) {
                err = RegOpenKeyExW(levels.back().hKey, szSubKey, 0, KEY_READ | KEY_WRITE, &hKey);
                if (err == ERROR_SUCCESS) {
                    levels.push_back(Level{hKey, szSubKey});
                    continue;
                }
            } else {
                // No subkey left: this level goes.
                Level level = std::move(levels.back());
                levels.pop_back();
                RegCloseKey(level.hKey);
                err = RegDeleteKeyW(levels.empty() ? m_hKey : levels.back().hKey, level.strName.c_str());
                if (err == ERROR_SUCCESS) continue;
            }
            for (auto it = levels.rbegin(); it != levels.rend(); ++it) RegCloseKey(it->hKey);
            return err;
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

// ---- the block walk ----

bool ScriptParser::HasSubKeys(HKEY hKey) {
    bool bSubKeys, bNamedValues;
    QueryContents(hKey, bSubKeys, bNamedValues);
    return bSubKeys;
}

bool ScriptParser::HasNamedValues(HKEY hKey) {
    bool bSubKeys, bNamedValues;
    QueryContents(hKey, bSubKeys, bNamedValues);
    return bNamedValues;
}

HRESULT ScriptParser::SkipAssignment(TokenBuffer& token) {
    if (token[0] != L'=') return S_OK;
    HRESULT hr = NextToken(token);  // the type letter, not looked up
    if (SUCCEEDED(hr)) hr = NextToken(token);  // the value text
    if (SUCCEEDED(hr)) hr = NextToken(token);
    return hr;
}

HRESULT ScriptParser::AddValue(HKEY hKey, const ScriptChar* pszValueName, TokenBuffer& token) {
    HRESULT hr = NextToken(token);
    if (FAILED(hr)) return hr;
    const DWORD dwType = LookUpValueType(token);
    if (dwType == REG_NONE) return DISP_E_EXCEPTION;
    hr = NextToken(token);
    if (FAILED(hr)) return hr;

    const bool bWrite = !(m_pWalk && m_pWalk->bValidateOnly);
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

HRESULT ScriptParser::RegisterKeyEntry(TokenBuffer& token, HKEY hkParent, RegistryKey& key) {
    WalkState& walk = *m_pWalk;
    bool bNewKey = false;
    std::wstring strKeyPath;  // kept only while journalling, for undo records below this key
    if (!walk.bValidateOnly) {
        // Creating opens a key that exists (one call instead of an open that
        // fails first); a key that refuses full access is opened for reading.
        DWORD dwDisposition = 0;
        LONG err = key.Create(hkParent, token, KEY_ALL_ACCESS, &dwDisposition);
        if (err != ERROR_SUCCESS) err = key.Open(hkParent, token, KEY_READ);
        if (err != ERROR_SUCCESS) return DISP_E_EXCEPTION;
        bNewKey = dwDisposition == REG_CREATED_NEW_KEY;
        if (walk.pJournal && !walk.bInNewKey) {
            strKeyPath = JoinPath(walk.strPath, token);
            if (bNewKey) RecordKey(walk, strKeyPath);
        }
    }

    HRESULT hr = NextToken(token);
    if (SUCCEEDED(hr) && token[0] == L'=') {
        if (walk.pJournal && !walk.bInNewKey && !bNewKey) RecordValue(walk, key.Get(), strKeyPath, nullptr);
        hr = AddValue(key.Get(), nullptr, token);
    }
    if (FAILED(hr) || !IsBlockOpen(token)) return hr;

    const bool bWasInNewKey = walk.bInNewKey;
    walk.bInNewKey = bWasInNewKey || bNewKey;
    std::wstring strParentPath;
    if (walk.pJournal && !walk.bInNewKey) {
        strParentPath.swap(walk.strPath);
        walk.strPath = std::move(strKeyPath);
    }
    hr = ParseBlock(token, key.Get(), TRUE, FALSE);
    if (walk.pJournal && !walk.bInNewKey) walk.strPath.swap(strParentPath);
    walk.bInNewKey = bWasInNewKey;
    if (FAILED(hr)) return hr;
    return NextToken(token);
}

HRESULT ScriptParser::UnregisterKeyEntry(TokenBuffer& token, HKEY hkParent, RegistryKey& key, bool bDelete,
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

HRESULT ScriptParser::ParseBlock(TokenBuffer& token, HKEY hkParent, int bRegister, int bRecover) {
    if (!m_pWalk) {
        WalkState walk;
        m_pWalk = &walk;
        const HRESULT hr = ParseBlock(token, hkParent, bRegister, bRecover);
        m_pWalk = nullptr;
        return hr;
    }
    WalkState& walk = *m_pWalk;
    if (walk.nDepth >= kMaxBlockDepth) return DISP_E_EXCEPTION;
    DepthGuard depth(walk.nDepth);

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
                if (!walk.bValidateOnly && !IsNeverDeleteName(token)) {
                    RegistryKey parent;
                    parent.Attach(hkParent);
                    parent.DeleteTree(token);
                    parent.Detach();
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
                if (walk.pJournal && !walk.bInNewKey) RecordValue(walk, hkParent, walk.strPath, szValueName);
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

// ---- applying texts and resources ----

HRESULT CRegistryScript::ApplyText(const ScriptChar* pszText, int bRegister) {
    if (!pszText) return E_INVALIDARG;
    ScriptParser parser(*this);
    ExpandedText expanded;
    HRESULT hr = parser.ExpandReplacements(pszText, &expanded.p);
    if (FAILED(hr)) return hr;

    WalkState walk;
    std::vector<UndoRecord> journal;
    parser.m_pWalk = &walk;
    parser.Start(expanded.p);
    TokenBuffer token;
    try {
        while (!parser.AtEnd()) {
            hr = parser.NextToken(token);
            if (FAILED(hr)) return hr;
            const HKEY hkRoot = LookUpRootKey(token);
            if (!hkRoot) return DISP_E_EXCEPTION;
            hr = parser.NextToken(token);
            if (FAILED(hr)) return hr;
            if (token[0] != L'{') return DISP_E_EXCEPTION;
            walk = WalkState();
            walk.hkRoot = hkRoot;

            if (bRegister) {
                // The whole block is read and checked first, so that a fault of
                // the script leaves the registry untouched. What the walk then
                // writes is journalled, and a walk that the registry stops is
                // taken back: keys it made go, values it wrote return to what
                // they were. (Trees that "ForceRemove" or "Delete" removed
                // stay removed.)
                const ScriptChar* pBlock = parser.Position();
                walk.bValidateOnly = true;
                hr = parser.ParseBlock(token, hkRoot, TRUE, FALSE);
                if (FAILED(hr)) return hr;
                parser.Rewind(pBlock);
                walk.bValidateOnly = false;
                walk.pJournal = &journal;
                hr = parser.ParseBlock(token, hkRoot, TRUE, FALSE);
                walk.pJournal = nullptr;
                if (FAILED(hr)) {
                    TakeBack(hkRoot, journal);
                    return hr;
                }
                journal.clear();
            } else {
                hr = parser.ParseBlock(token, hkRoot, FALSE, FALSE);
                if (FAILED(hr)) return hr;
            }
            parser.SkipWhiteSpace();
        }
    } catch (const std::bad_alloc&) {
        if (walk.hkRoot) TakeBack(walk.hkRoot, journal);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CRegistryScript::ApplyResource(const ScriptChar* pszModulePath, unsigned short nResourceId, int bRegister) {
    HMODULE hModule = LoadLibraryExW(pszModulePath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!hModule) return LastErrorResult();
    HRESULT hr = S_OK;
    HRSRC hResource = FindResourceW(hModule, MAKEINTRESOURCEW(nResourceId), L"REGISTRY");
    HGLOBAL hData = hResource ? LoadResource(hModule, hResource) : nullptr;
    const char* pBytes = hData ? static_cast<const char*>(LockResource(hData)) : nullptr;
    if (!pBytes) {
        hr = LastErrorResult();
    } else {
        // The text ends at the first zero byte or at the resource's end; the
        // resource need not hold a zero.
        const DWORD cbSize = SizeofResource(hModule, hResource);
        DWORD cbText = 0;
        while (cbText < cbSize && pBytes[cbText]) ++cbText;
        std::vector<wchar_t> text;
        try {
            text.resize(static_cast<size_t>(cbText) + 1);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr) && cbText > 0) {
            const int cch = MultiByteToWideChar(CP_ACP, 0, pBytes, static_cast<int>(cbText), text.data(),
                                                static_cast<int>(cbText));
            if (cch <= 0) hr = LastErrorResult();
            else text[cch] = 0;
        }
        if (SUCCEEDED(hr)) hr = ApplyText(text.data(), bRegister);
    }
    FreeLibrary(hModule);
    return hr;
}

HRESULT ApplyScriptResource(HMODULE hModule, WORD nResourceId, BOOL bRegister) {
    wchar_t szPath[MAX_PATH];
    const DWORD cchPath = GetModuleFileNameW(hModule, szPath, MAX_PATH);
    // A cut path would name another file, in the registry and as the file to read.
    if (cchPath == 0 || cchPath >= MAX_PATH) return LastErrorResult();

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
