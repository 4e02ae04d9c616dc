// Registry paths as the interpreter and its undo journal write them: the
// predefined root keys by name, and one level joined to the next. Below both
// script_apply and registry_undo, so that neither needs the other for them.
#pragma once

#include <windows.h>

#include <string>

// "HKCR", "HKEY_CLASSES_ROOT", ... (case-insensitive): the predefined key, or null.
HKEY LookUpRootKey(const wchar_t* pszName);
// The short name of a predefined root key ("HKCU"), or "?".
const wchar_t* RootKeyName(HKEY hkRoot);

// strParent\strName; either alone when the other is empty.
std::wstring JoinPath(const std::wstring& strParent, const std::wstring& strName);
