// A folder of the test's own under the temporary folder: made empty, and
// removed with everything in it when its owner goes.
#pragma once

#include <string>

class ScratchFolder {
public:
    // The folder's name starts with name (spaces and apostrophes are fine:
    // some tests want them in their paths); the process id and a count make it
    // unique.
    explicit ScratchFolder(const std::wstring& name = L"pellarin");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool Made() const { return m_bMade; }
    // The folder, with a trailing backslash.
    const std::wstring& Path() const { return m_path; }
    // A name inside the folder.
    std::wstring Path(const std::wstring& name) const { return m_path + name; }

private:
    std::wstring m_path;
    bool m_bMade = false;
};

// Removes a folder and everything in it, paths longer than MAX_PATH too;
// true when it is gone.
bool RemoveTree(const std::wstring& folder);
