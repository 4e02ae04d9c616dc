// RegistryKey and the link-safe operations on keys (see registry_key.h).
#include "registration/registry_key.h"

#include <new>
#include <string>
#include <vector>

namespace {

constexpr DWORD kSubKeyNameSize = 256;  // a key name has at most 255 characters
constexpr wchar_t kLinkValueName[] = L"SymbolicLinkValue";
constexpr DWORD kLinkValueSize = 4096;  // bytes; a kernel object name is far shorter

// Type and data of the key's SymbolicLinkValue; false when it has no REG_LINK one.
bool ReadLinkValue(HKEY hKey, BYTE* pData, DWORD& cb) {
    DWORD dwType = REG_NONE;
    return RegQueryValueExW(hKey, kLinkValueName, nullptr, &dwType, pData, &cb) == ERROR_SUCCESS &&
           dwType == REG_LINK;
}

// Deleted through its own handle, so that a link goes as a link: the handle
// holds the link key itself.
LONG DeleteOpenKey(HKEY hKey) { return RegDeleteKeyW(hKey, L""); }

}  // namespace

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

LONG RegistryKey::Open(HKEY hkParent, const wchar_t* pszName, REGSAM samDesired, DWORD dwOptions) {
    UniqueHKey opened;
    const LONG err = RegOpenKeyExW(hkParent, pszName, dwOptions, samDesired, opened.put());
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

LONG RegistryKey::DeleteTree(const wchar_t* pszName, TopKey top) const {
    // Depth first without recursion, so that no tree is too deep for the
    // stack. Each level holds its key open until the level is deleted; with
    // every key opened as itself, a link has no subkeys to descend into.
    try {
        std::vector<UniqueHKey> levels;
        UniqueHKey opened;
        LONG err = RegOpenKeyExW(Get(), pszName, top == TopKey::Followed ? 0 : REG_OPTION_OPEN_LINK,
                                 KEY_READ | DELETE, opened.put());
        if (err != ERROR_SUCCESS) return err;
        levels.push_back(std::move(opened));
        wchar_t szSubKey[kSubKeyNameSize];
        while (!levels.empty()) {
            DWORD cchSubKey = kSubKeyNameSize;
            err = RegEnumKeyExW(levels.back().get(), 0, szSubKey, &cchSubKey, nullptr, nullptr, nullptr, nullptr);
            if (err == ERROR_SUCCESS) {
                err = RegOpenKeyExW(levels.back().get(), szSubKey, REG_OPTION_OPEN_LINK, KEY_READ | DELETE,
                                    opened.put());
                if (err != ERROR_SUCCESS) return err;
                levels.push_back(std::move(opened));
                continue;
            }
            // No subkey left: this level goes.
            err = DeleteOpenKey(levels.back().get());
            if (err != ERROR_SUCCESS) return err;
            levels.pop_back();
        }
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

bool IsRegistryLink(HKEY hkParent, const wchar_t* pszName) {
    UniqueHKey itself;
    if (RegOpenKeyExW(hkParent, pszName, REG_OPTION_OPEN_LINK, KEY_QUERY_VALUE, itself.put()) != ERROR_SUCCESS)
        return false;
    BYTE link[kLinkValueSize];
    DWORD cbLink = sizeof link;
    if (!ReadLinkValue(itself.get(), link, cbLink)) return false;
    // A link whose target is missing, or that loops, does not open when followed.
    UniqueHKey followed;
    if (RegOpenKeyExW(hkParent, pszName, 0, KEY_QUERY_VALUE, followed.put()) != ERROR_SUCCESS) return true;
    BYTE other[kLinkValueSize];
    DWORD cbOther = sizeof other;
    return !ReadLinkValue(followed.get(), other, cbOther) || cbOther != cbLink || memcmp(other, link, cbLink) != 0;
}

LONG DeleteKeyUnlessLink(HKEY hkParent, const wchar_t* pszName) {
    if (IsRegistryLink(hkParent, pszName)) return ERROR_SUCCESS;
    UniqueHKey key;
    const LONG err = RegOpenKeyExW(hkParent, pszName, REG_OPTION_OPEN_LINK, DELETE, key.put());
    return err != ERROR_SUCCESS ? err : DeleteOpenKey(key.get());
}
