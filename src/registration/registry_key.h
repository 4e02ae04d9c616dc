// RegistryKey, the holder of one open registry key, and the operations on
// keys that must never follow a registry link (a key made with
// REG_OPTION_CREATE_LINK, whose SymbolicLinkValue names another key).
//
// Opening a name that is a link normally opens the link's target. That is
// right where a script names a path (the registry's own links, such as
// HKCU\Software\Classes on Windows, are meant to be walked through), and
// wrong where a walk meets keys the script never named: a tree deletion that
// followed a link would delete the target's tree, outside the script's tree,
// and a link back up the tree would make it descend without end. So every
// tree walk opens each key with REG_OPTION_OPEN_LINK, which gives the link
// key itself, and deletes each key through its own handle.
#pragma once

#include <windows.h>

#include "base/own.h"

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
    // dwOptions: 0, or REG_OPTION_OPEN_LINK for the link key itself.
    LONG Open(HKEY hkParent, const wchar_t* pszName, REGSAM samDesired, DWORD dwOptions = 0);
    LONG Create(HKEY hkParent, const wchar_t* pszName, REGSAM samDesired, DWORD* pdwDisposition);
    // The result of closing a key of its own; 0 for an attached key or none.
    LONG Close();

    // Which key at the top of a tree deletion goes: the key the name names
    // (a link as a link), or the key that the name leads to (for a key made
    // through a link: the made key is the target).
    enum class TopKey { NotFollowed, Followed };
    // Deletes the held key's subkey pszName and everything below it, depth
    // first; below the top no link is followed. The first failure is returned.
    LONG DeleteTree(const wchar_t* pszName, TopKey top = TopKey::NotFollowed) const;

private:
    UniqueHKey m_owned;
    HKEY m_hAttached = nullptr;
};

// Whether hkParent\pszName is a link. A plain key may hold a REG_LINK value
// of that name too; it opens as itself when followed, a link does not.
bool IsRegistryLink(HKEY hkParent, const wchar_t* pszName);

// Deletes hkParent\pszName, a key without subkeys, unless it is a link: the
// language cannot make links, so a link is never a script's own to remove,
// and deleting by name would delete the link's target instead.
LONG DeleteKeyUnlessLink(HKEY hkParent, const wchar_t* pszName);
