/*
 * Maps a script's root key names to the predefined keys and back, and joins one path level to the
 * next; both lookups read the same table.
 */
#include "registration/registry_path.h"

#include "registration/script_text.h"

namespace {

// The predefined root keys a script may name, short name first.
const struct {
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

}  // namespace

// Each row's short and long name are compared without regard to case, in table order; a name that
// matches no row gives null.
HKEY LookUpRootKey(const wchar_t* pszName) {
    for (const auto& root : kRootKeys) {
        if (EqualNoCase(pszName, root.pszShort) || EqualNoCase(pszName, root.pszLong)) return root.hKey;
    }
    return nullptr;
}

// A key not in the table gives "?".
const wchar_t* RootKeyName(HKEY hkRoot) {
    for (const auto& root : kRootKeys) {
        if (root.hKey == hkRoot) return root.pszShort;
    }
    return L"?";
}

// "A" and "B" give "A\B", "" and "B" give "B", and two empty strings give an empty one.
std::wstring JoinPath(const std::wstring& strParent, const std::wstring& strName) {
    return strParent.empty() ? strName : strName.empty() ? strParent : strParent + L'\\' + strName;
}
