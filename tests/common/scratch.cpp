/*
 * Makes and removes scratch folders under the temporary folder. RemoveTree deletes depth-first
 * through RemoveBelow, using "\\?\" paths, and ScratchFolder uses it both before creating its
 * folder and when it goes.
 */
#include "common/scratch.h"

#include <windows.h>

#include <atomic>

#include "base/own.h"

namespace {

bool FoundAny(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
using UniqueFind = UniqueAny<HANDLE, FindClose, FoundAny>;

// Drive paths go through "\\?\" so that files below deep folders are reached too.
std::wstring Extended(const std::wstring& path) {
    // "C:\x" becomes "\\?\C:\x"; UNC paths and paths that already have the prefix stay as they
    // are.
    if (path.size() > 2 && path[1] == L':' && path.compare(0, 4, L"\\\\?\\") != 0) return L"\\\\?\\" + path;
    return path;
}

void RemoveBelow(const std::wstring& folder) {  // folder ends in a backslash
    WIN32_FIND_DATAW fd;
    UniqueFind search(FindFirstFileW((folder + L"*").c_str(), &fd));
    if (!search) return;
    do {
        const std::wstring name = fd.cFileName;
        // The search lists the folder's own "." and "..", and recursing into them would never end.
        if (name == L"." || name == L"..") continue;
        const std::wstring full = folder + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            RemoveBelow(full + L"\\");
            RemoveDirectoryW(full.c_str());
        } else {
            // DeleteFileW refuses read-only files, so the attribute is cleared first.
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(full.c_str());
        }
    } while (FindNextFileW(search.get(), &fd));
}

}  // namespace

bool RemoveTree(const std::wstring& folder) {
    std::wstring path = Extended(folder);
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    RemoveBelow(path + L"\\");
    RemoveDirectoryW(path.c_str());
    // Single delete failures are ignored; the result is only whether the path still exists.
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

ScratchFolder::ScratchFolder(const std::wstring& name) {
    static std::atomic<unsigned> s_nCount{0};
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    m_path = std::wstring(temp, n) + name + L" " + std::to_wstring(GetCurrentProcessId()) + L"." +
             std::to_wstring(++s_nCount) + L"\\";
    // The process id and count can repeat once a process id is reused, so a folder with this name
    // may already exist.
    RemoveTree(m_path);  // left by an earlier process of the same id
    // n is 0 when GetTempPathW failed; in that case, or when creation fails, Made() is false.
    m_bMade = n > 0 && CreateDirectoryW(m_path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() { RemoveTree(m_path); }
