// The register pass's undo journal (see registry_undo.h).
#include "registration/registry_undo.h"

#include <new>

#include "base/own.h"
#include "base/trace.h"
#include "registration/registry_key.h"
#include "registration/registry_path.h"

namespace {

constexpr DWORD kSubKeyNameSize = 256;     // a key name has at most 255 characters
constexpr DWORD kValueNameSize = 16384;    // a value name has at most 16383

// The value's type and data; ERROR_FILE_NOT_FOUND when there is none.
LONG ReadValue(HKEY hKey, const wchar_t* pszName, DWORD& dwType, std::vector<BYTE>& data) {
    DWORD cb = 0;
    LONG err = RegQueryValueExW(hKey, pszName, nullptr, &dwType, nullptr, &cb);
    // The data may grow between two calls: ask again until it fits.
    while (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) {
        data.resize(cb);
        err = RegQueryValueExW(hKey, pszName, nullptr, &dwType, data.data(), &cb);
        if (err == ERROR_SUCCESS) {
            data.resize(cb);
            return ERROR_SUCCESS;
        }
    }
    return err;
}

// Writes the data byte for byte. The system adds the terminator that a string
// seems to lack when the unit just after the data is zero, so the unit after
// it is made non-zero here.
LONG WriteValue(HKEY hKey, const std::wstring& strName, DWORD dwType, const std::vector<BYTE>& data) {
    std::vector<BYTE> buffer(data);
    buffer.push_back(0xFF);
    buffer.push_back(0xFF);
    return RegSetValueExW(hKey, strName.c_str(), 0, dwType, buffer.data(), static_cast<DWORD>(data.size()));
}

// Whether the key above hkRoot\strPath is there. The journal finds keys by
// their path again; where the pass reached a key through a link that it then
// deleted, the path leads nowhere until that link is back, and an undo step
// must then fail rather than make keys of that path in another place.
LONG ParentResult(HKEY hkRoot, const std::wstring& strPath) {
    const size_t slash = strPath.rfind(L'\\');
    if (slash == std::wstring::npos) return ERROR_SUCCESS;
    UniqueHKey parent;
    const LONG err = RegOpenKeyExW(hkRoot, strPath.substr(0, slash).c_str(), 0, KEY_QUERY_VALUE, parent.put());
    return err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err;
}

}  // namespace

class RegistryUndo::Failures {
public:
    explicit Failures(std::vector<std::wstring>& left) : m_left(left) {}
    // One failed step: what it is (a verb), on which key, and the system's code.
    void Add(const wchar_t* pszStep, HKEY hkRoot, const std::wstring& strPath, const std::wstring& strValue,
             LONG err) noexcept {
        m_bAny = true;
        try {
            std::wstring line = std::wstring(pszStep) + L" " + JoinPath(RootKeyName(hkRoot), strPath);
            if (!strValue.empty()) line += L" (value \"" + strValue + L"\")";
            TraceFailure((L"undo: " + line).c_str(), HRESULT_FROM_WIN32(err));
            m_left.push_back(std::move(line));
        } catch (const std::bad_alloc&) {
            // Out of memory for the words: the failure itself is still known.
            TraceFailure(L"undo: a step", HRESULT_FROM_WIN32(err));
        }
    }
    bool Any() const { return m_bAny; }

private:
    std::vector<std::wstring>& m_left;
    bool m_bAny = false;
};

void RegistryUndo::KeyMaking(HKEY hkRoot, const std::wstring& strPath) {
    m_records.push_back(Record{Kind::KeyMade, hkRoot, strPath});
}

bool RegistryUndo::ValueWriting(HKEY hkRoot, const std::wstring& strPath, HKEY hKey, const wchar_t* pszName) {
    Record record{Kind::Value, hkRoot, strPath};
    if (pszName) record.value.strName = pszName;
    const LONG err = ReadValue(hKey, record.value.strName.c_str(), record.value.dwType, record.value.data);
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return false;
    record.bValueExisted = err == ERROR_SUCCESS;
    m_records.push_back(std::move(record));
    return true;
}

bool RegistryUndo::TreeDeleting(HKEY hkRoot, const std::wstring& strPath, HKEY hkParent, const wchar_t* pszName) {
    Record record{Kind::Tree, hkRoot, strPath};
    ReadTree(hkParent, pszName, record.tree);
    if (record.tree.empty()) return false;
    m_records.push_back(std::move(record));
    return true;
}

void RegistryUndo::Made() noexcept {
    if (!m_records.empty()) m_records.back().bMade = true;
}

void RegistryUndo::Dropped() noexcept {
    if (!m_records.empty()) m_records.pop_back();
}

void RegistryUndo::ReadValues(HKEY hKey, std::vector<SavedValue>& values) {
    std::vector<wchar_t> name(kValueNameSize);
    for (DWORD i = 0;; ++i) {
        DWORD cchName = kValueNameSize;
        if (RegEnumValueW(hKey, i, name.data(), &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        SavedValue value;
        value.strName.assign(name.data(), cchName);
        if (ReadValue(hKey, value.strName.c_str(), value.dwType, value.data) == ERROR_SUCCESS)
            values.push_back(std::move(value));
    }
}

void RegistryUndo::ReadTree(HKEY hkParent, const wchar_t* pszName, std::vector<SavedKey>& tree) {
    // Without recursion, as the deletion goes, and like it never through a
    // link: a link is saved as itself and has nothing below it. A key is
    // saved before the keys below it, so that they can be made again in this
    // order. Keys below the top are opened by their path from it: no
    // component on the way is a link, since no link is descended into.
    UniqueHKey top;
    if (RegOpenKeyExW(hkParent, pszName, REG_OPTION_OPEN_LINK, KEY_READ, top.put()) != ERROR_SUCCESS) return;
    std::vector<std::wstring> pending{std::wstring()};
    while (!pending.empty()) {
        SavedKey saved;
        saved.strPath = std::move(pending.back());
        pending.pop_back();
        const bool bTop = saved.strPath.empty();
        UniqueHKey key;
        if (RegOpenKeyExW(top.get(), saved.strPath.c_str(), REG_OPTION_OPEN_LINK, KEY_READ, key.put()) !=
            ERROR_SUCCESS)
            continue;
        saved.bLink = bTop ? IsRegistryLink(hkParent, pszName) : IsRegistryLink(top.get(), saved.strPath.c_str());
        ReadValues(key.get(), saved.values);
        wchar_t szSubKey[kSubKeyNameSize];
        for (DWORD i = 0; !saved.bLink; ++i) {
            DWORD cchSubKey = kSubKeyNameSize;
            if (RegEnumKeyExW(key.get(), i, szSubKey, &cchSubKey, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            pending.push_back(JoinPath(saved.strPath, szSubKey));
        }
        tree.push_back(std::move(saved));
    }
}

void RegistryUndo::Undo(const Record& record, Failures& failures) {
    switch (record.kind) {
    case Kind::KeyMade: {
        RegistryKey root;
        root.Attach(record.hkRoot);
        // The key the path leads to is the key that was made, also where the
        // name was a link to a key that did not exist.
        LONG err = root.DeleteTree(record.strPath.c_str(), RegistryKey::TopKey::Followed);
        // Not found is gone, where the path still leads where it led.
        if (err == ERROR_FILE_NOT_FOUND) err = ParentResult(record.hkRoot, record.strPath);
        if (err != ERROR_SUCCESS)
            failures.Add(L"remove key", record.hkRoot, record.strPath, L"", err);
        break;
    }
    case Kind::Value: {
        RegistryKey key;
        LONG err = key.Open(record.hkRoot, record.strPath.c_str(), KEY_SET_VALUE);
        if (err == ERROR_SUCCESS) {
            if (record.bValueExisted) {
                err = WriteValue(key.Get(), record.value.strName, record.value.dwType, record.value.data);
            } else {
                err = RegDeleteValueW(key.Get(), record.value.strName.c_str());
                if (err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
            }
        }
        if (err != ERROR_SUCCESS) {
            failures.Add(L"put back value of", record.hkRoot, record.strPath,
                         record.value.strName.empty() ? L"@" : record.value.strName, err);
        }
        break;
    }
    case Kind::Tree: {
        const LONG errParent = ParentResult(record.hkRoot, record.strPath);
        if (errParent != ERROR_SUCCESS) {
            failures.Add(L"make key again", record.hkRoot, record.strPath, L"", errParent);
            break;
        }
        for (const SavedKey& saved : record.tree) {
            const std::wstring strPath = JoinPath(record.strPath, saved.strPath);
            UniqueHKey key;
            DWORD dwDisposition = 0;
            const DWORD dwLink = saved.bLink ? REG_OPTION_CREATE_LINK : 0;
            const REGSAM dwAccess = saved.bLink ? KEY_CREATE_LINK : 0;
            LONG err = RegCreateKeyExW(record.hkRoot, strPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE | dwLink,
                                       KEY_SET_VALUE | dwAccess, nullptr, key.put(), &dwDisposition);
            // Below a volatile key only volatile keys can be, so this one was.
            if (err == ERROR_CHILD_MUST_BE_VOLATILE) {
                err = RegCreateKeyExW(record.hkRoot, strPath.c_str(), 0, nullptr, REG_OPTION_VOLATILE | dwLink,
                                      KEY_SET_VALUE | dwAccess, nullptr, key.put(), &dwDisposition);
            }
            // A key that is still there was never deleted: the tree deletion
            // leaves values alone, and later changes to it have records of their own.
            if ((saved.bLink && err == ERROR_ALREADY_EXISTS) ||
                (err == ERROR_SUCCESS && dwDisposition == REG_OPENED_EXISTING_KEY))
                continue;
            if (err != ERROR_SUCCESS) {
                failures.Add(saved.bLink ? L"make link again" : L"make key again", record.hkRoot, strPath, L"", err);
                continue;
            }
            for (const SavedValue& value : saved.values) {
                err = WriteValue(key.get(), value.strName, value.dwType, value.data);
                if (err != ERROR_SUCCESS)
                    failures.Add(L"put back value of", record.hkRoot, strPath,
                                 value.strName.empty() ? L"@" : value.strName, err);
            }
        }
        break;
    }
    }
}

bool RegistryUndo::TakeBack(std::vector<std::wstring>& left) noexcept {
    Failures failures(left);
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
        if (!it->bMade) continue;
        try {
            Undo(*it, failures);
        } catch (const std::bad_alloc&) {
            // Out of memory for this one change; the others are still undone.
            failures.Add(it->kind == Kind::Value  ? L"put back value of"
                         : it->kind == Kind::Tree ? L"make again the tree"
                                                  : L"remove key",
                         it->hkRoot, it->strPath, L"", ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    m_records.clear();
    return !failures.Any();
}
