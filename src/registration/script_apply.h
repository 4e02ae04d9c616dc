// The registry script interpreter's registry layer: loading scripts and
// applying them to the registry in the register or the unregister pass.
#pragma once

#include <windows.h>

#include "base/own.h"
#include "registration/script_text.h"

// Nested blocks deeper than this fail with DISP_E_EXCEPTION: each level holds
// stack frames of its own, and no registry script nests anywhere near it.
constexpr unsigned kMaxBlockDepth = 64;

// Holds at most one open registry key. A key attached from someone else (a
// predefined root key, a walk's parent key) is never closed by the holder.
class RegistryKey {
public:
    HKEY Get() const { return m_owned ? m_owned.get() : m_hAttached; }
    // Points the holder at someone else's key; what it held before is closed.
    void Attach(HKEY hKey);
    // Gives the key up without closing it.
    HKEY Detach();

    // The system's error code, 0 on success; on failure the held key is unchanged.
    LONG Open(HKEY hkParent, const wchar_t* pszName, REGSAM samDesired);
    LONG Create(HKEY hkParent, const wchar_t* pszName, REGSAM samDesired, DWORD* pdwDisposition);
    // The result of closing a key of its own; 0 for an attached key or none.
    LONG Close();
    // Deletes the held key's subkey and everything below it; the first failure is returned.
    LONG DeleteTree(const wchar_t* pszName) const;

private:
    UniqueHKey m_owned;
    HKEY m_hAttached = nullptr;
};

// "HKCR", "HKEY_CLASSES_ROOT", ... (case-insensitive): the predefined key, or null.
HKEY LookUpRootKey(const wchar_t* pszName);
// "S", "D", "B" (case-insensitive): REG_SZ, REG_DWORD, REG_BINARY; REG_NONE if unknown.
DWORD LookUpValueType(const wchar_t* pszLetter);

// Applies the module's "REGISTRY" resource nResourceId with the "Module"
// replacement set to the module's full path.
HRESULT ApplyScriptResource(HMODULE hModule, WORD nResourceId, BOOL bRegister);
