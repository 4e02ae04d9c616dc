// What a register pass changes in the parts of the registry that were there
// before it, so that a pass that fails can put the registry back exactly as
// it found it: keys it made go again, values it wrote get their old type and
// data back (or go, if they were not there), and trees that it deleted come
// back with every key and value in them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class RegistryUndo {
public:
    // Paths are below a predefined root key. Recording may throw
    // std::bad_alloc; the change must then not be made.

    // A key the pass has just made: the undo deletes it with everything below it.
    void KeyMade(HKEY hkRoot, const std::wstring& strPath);
    // A value of the open key hKey (hkRoot\strPath) that the pass is about to
    // write; pszName null for the default value. A value that cannot be read
    // is not recorded and the undo leaves it alone.
    void ValueWriting(HKEY hkRoot, const std::wstring& strPath, HKEY hKey, const wchar_t* pszName);
    // The tree hkRoot\strPath, the subkey pszName of the open key hkParent,
    // that the pass is about to delete: all of it as it is now. Keys that
    // cannot be read cannot be deleted either and are passed over.
    void TreeDeleting(HKEY hkRoot, const std::wstring& strPath, HKEY hkParent, const wchar_t* pszName);

    // Undoes every recorded change, newest first, and forgets them. Goes on
    // past a change that cannot be undone.
    void TakeBack() noexcept;
    void Forget() noexcept { m_records.clear(); }

private:
    struct SavedValue {
        std::wstring strName;  // empty for the default value
        DWORD dwType = REG_NONE;
        std::vector<BYTE> data;
    };
    struct SavedKey {
        std::wstring strPath;  // below the tree's top; empty for the top
        std::vector<SavedValue> values;
    };
    enum class Kind { KeyMade, Value, Tree };
    struct Record {
        Kind kind;
        HKEY hkRoot;
        std::wstring strPath;
        bool bValueExisted = false;
        SavedValue value;            // Kind::Value
        std::vector<SavedKey> tree;  // Kind::Tree, parents before children
    };

    static void ReadValues(HKEY hKey, std::vector<SavedValue>& values);
    static void ReadTree(HKEY hkTop, std::vector<SavedKey>& tree);
    static void Undo(const Record& record);

    std::vector<Record> m_records;
};
