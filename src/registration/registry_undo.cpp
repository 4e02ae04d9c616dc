// The register pass's undo journal (see registry_undo.h).
#include "registration/registry_undo.h"

#include <new>

#include "base/own.h"
#include "registration/script_apply.h"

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
void WriteValue(HKEY hKey, const std::wstring& strName, DWORD dwType, const std::vector<BYTE>& data) {
    std::vector<BYTE> buffer(data);
    buffer.push_back(0xFF);
    buffer.push_back(0xFF);
    RegSetValueExW(hKey, strName.c_str(), 0, dwType, buffer.data(), static_cast<DWORD>(data.size()));
}

}  // namespace

void RegistryUndo::KeyMade(HKEY hkRoot, const std::wstring& strPath) {
    m_records.push_back(Record{Kind::KeyMade, hkRoot, strPath});
}

void RegistryUndo::ValueWriting(HKEY hkRoot, const std::wstring& strPath, HKEY hKey, const wchar_t* pszName) {
    Record record{Kind::Value, hkRoot, strPath};
    if (pszName) record.value.strName = pszName;
    const LONG err = ReadValue(hKey, record.value.strName.c_str(), record.value.dwType, record.value.data);
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return;
    record.bValueExisted = err == ERROR_SUCCESS;
    m_records.push_back(std::move(record));
}

void RegistryUndo::TreeDeleting(HKEY hkRoot, const std::wstring& strPath, HKEY hkParent, const wchar_t* pszName) {
    UniqueHKey top;
    if (RegOpenKeyExW(hkParent, pszName, 0, KEY_READ, top.put()) != ERROR_SUCCESS) return;
    Record record{Kind::Tree, hkRoot, strPath};
    ReadTree(top.get(), record.tree);
    m_records.push_back(std::move(record));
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

void RegistryUndo::ReadTree(HKEY hkTop, std::vector<SavedKey>& tree) {
    // Without recursion, as the deletion goes; a key is saved before the
    // keys below it, so that they can be made again in this order.
    std::vector<std::wstring> pending{std::wstring()};
    while (!pending.empty()) {
        SavedKey saved;
        saved.strPath = std::move(pending.back());
        pending.pop_back();
        UniqueHKey key;
        if (RegOpenKeyExW(hkTop, saved.strPath.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) continue;
        ReadValues(key.get(), saved.values);
        wchar_t szSubKey[kSubKeyNameSize];
        for (DWORD i = 0;; ++i) {
            DWORD cchSubKey = kSubKeyNameSize;
            if (RegEnumKeyExW(key.get(), i, szSubKey, &cchSubKey, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            pending.push_back(saved.strPath.empty() ? std::wstring(szSubKey) : saved.strPath + L'\\' + szSubKey);
        }
        tree.push_back(std::move(saved));
    }
}

void RegistryUndo::Undo(const Record& record) {
    switch (record.kind) {
    case Kind::KeyMade: {
        RegistryKey root;
        root.Attach(record.hkRoot);
        root.DeleteTree(record.strPath.c_str());
        break;
    }
    case Kind::Value: {
        RegistryKey key;
        if (key.Open(record.hkRoot, record.strPath.c_str(), KEY_SET_VALUE) != ERROR_SUCCESS) break;
        if (record.bValueExisted)
            WriteValue(key.Get(), record.value.strName, record.value.dwType, record.value.data);
        else
            RegDeleteValueW(key.Get(), record.value.strName.c_str());
        break;
    }
    case Kind::Tree:
        for (const SavedKey& saved : record.tree) {
            const std::wstring strPath = saved.strPath.empty() ? record.strPath : record.strPath + L'\\' + saved.strPath;
            UniqueHKey key;
            LONG err = RegCreateKeyExW(record.hkRoot, strPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_SET_VALUE, nullptr, key.put(), nullptr);
            // Below a volatile key only volatile keys can be, so this one was.
            if (err == ERROR_CHILD_MUST_BE_VOLATILE) {
                err = RegCreateKeyExW(record.hkRoot, strPath.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE,
                                      nullptr, key.put(), nullptr);
            }
            if (err != ERROR_SUCCESS) continue;
            for (const SavedValue& value : saved.values) WriteValue(key.get(), value.strName, value.dwType, value.data);
        }
        break;
    }
}

void RegistryUndo::TakeBack() noexcept {
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
        try {
            Undo(*it);
        } catch (const std::bad_alloc&) {
            // Out of memory for this one change; the others are still undone.
        }
    }
    m_records.clear();
}
