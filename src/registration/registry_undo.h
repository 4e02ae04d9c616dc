// What a register pass changes in the parts of the registry that were there
// before it, so that a pass that fails can put the registry back exactly as
// it found it: keys it made go again, values it wrote get their old type and
// data back (or go, if they were not there), and trees that it deleted come
// back with every key and value in them, a link as a link.
//
// Every change is recorded before it is made, so that no change can exist
// that the journal does not know of: recording may throw std::bad_alloc, and
// the change is then not made. Once the change has been tried, Made() marks
// the newest record as done, or Dropped() forgets it (a key that was there
// already, a write that failed); the undo takes back only what was done.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class RegistryUndo {
public:
    // Paths are below a predefined root key, as the pass reached them.

    // A key the pass is about to make: the undo deletes it with everything below it.
    void KeyMaking(HKEY hkRoot, const std::wstring& strPath);
    // A value of the open key hKey (hkRoot\strPath) that the pass is about to
    // write; pszName null for the default value. False when the value cannot
    // be read: it is then not recorded, and must not be written.
    bool ValueWriting(HKEY hkRoot, const std::wstring& strPath, HKEY hKey, const wchar_t* pszName);
    // The tree hkRoot\strPath, the subkey pszName of the open key hkParent,
    // that the pass is about to delete: all of it as it is now, links as
    // links. False when its top cannot be read (nor deleted): not recorded.
    // Keys below that cannot be read cannot be deleted either and are passed over.
    bool TreeDeleting(HKEY hkRoot, const std::wstring& strPath, HKEY hkParent, const wchar_t* pszName);

    void Made() noexcept;
    void Dropped() noexcept;

    // Undoes every change that was made, newest first, and forgets them all.
    // Goes on past a step that fails: each failed step is traced and
    // described in left ("make key again HKCU\A\B", ...). True when
    // everything is back.
    bool TakeBack(std::vector<std::wstring>& left) noexcept;

private:
    struct SavedValue {
        std::wstring strName;  // empty for the default value
        DWORD dwType = REG_NONE;
        std::vector<BYTE> data;
    };
    struct SavedKey {
        std::wstring strPath;  // below the tree's top; empty for the top
        bool bLink = false;    // made again with REG_OPTION_CREATE_LINK
        std::vector<SavedValue> values;
    };
    enum class Kind { KeyMade, Value, Tree };
    struct Record {
        Kind kind;
        HKEY hkRoot;
        std::wstring strPath;
        bool bMade = false;
        bool bValueExisted = false;
        SavedValue value;            // Kind::Value
        std::vector<SavedKey> tree;  // Kind::Tree, parents before children
    };
    // Adds one line to left: what could not be undone, and traces it.
    class Failures;

    static void ReadValues(HKEY hKey, std::vector<SavedValue>& values);
    static void ReadTree(HKEY hkParent, const wchar_t* pszName, std::vector<SavedKey>& tree);
    static void Undo(const Record& record, Failures& failures);

    std::vector<Record> m_records;
};
