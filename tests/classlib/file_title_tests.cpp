// CFile::GetFileTitle gives the open file's name as the system shows it to the
// user: the shell's display name of the file, found through the shell's
// namespace (SHGetFileInfoW on the file itself), which leaves the extension
// out where the user hides extensions; and where the dialogs' GetFileTitleW
// answers, it agrees with that too.
// commdlg.h first: classlib/afx.h takes back the name GetFileTitle from its macro.
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>

#include "classlib/afx.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "common/files.h"
#include "common/scratch.h"

namespace {


// The shell's display name of the file, looked up through its namespace.
std::wstring ShellDisplayName(const std::wstring& path) {
    SHFILEINFOW info = {};
    if (!SHGetFileInfoW(path.c_str(), 0, &info, sizeof info, SHGFI_DISPLAYNAME)) return L"<none>";
    return info.szDisplayName;
}

// Empty files in a folder of their own.
class FileTitle : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Made()); }
    std::wstring Make(const std::wstring& name) {
        std::wstring path = m_folder.Path(name);
        EXPECT_TRUE(WriteFileBytes(path, "")) << Utf8(name);
        return path;
    }

    ScratchFolder m_folder{L"classlib-title"};
};

TEST_F(FileTitle, IsTheSystemsTitleOfTheOpenFile) {
    const std::wstring names[] = {
        L"fw.dfu",
        L"fw.v1.2.3.dfu",  // several dots: at most the last part is an extension
        L"firmware",       // no extension
        L".dfu",           // a leading dot
        L".hidden.dfu",
        L"Firmw\u00e4re \u00d8resund \u65e5\u672c.dfu",  // letters outside ASCII
        L"\u00c4\u00d6\u00dc",
        L"a.b c.d e",
    };
    for (const std::wstring& name : names) {
        const std::wstring path = Make(name);
        const std::wstring expected = ShellDisplayName(path);
        // The system's title is the name, or the name without its extension.
        const size_t dot = name.rfind(L'.');
        EXPECT_TRUE(expected == name || (dot != std::wstring::npos && expected == name.substr(0, dot)))
            << Utf8(name) << " -> " << Utf8(expected);
        wchar_t dialogTitle[MAX_PATH] = {};
        ASSERT_EQ(GetFileTitleW(path.c_str(), dialogTitle, MAX_PATH), 0) << Utf8(name);
        EXPECT_EQ(expected, dialogTitle) << Utf8(name);

        CFile file;
        ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead | CFile::shareDenyWrite)) << Utf8(name);
        EXPECT_EQ(std::wstring(file.GetFileTitle().GetString()), expected) << Utf8(name);
        // The title does not depend on how the path was spelled.
        std::wstring slashes = path;
        for (wchar_t& c : slashes)
            if (c == L'\\') c = L'/';
        ASSERT_TRUE(file.Open(slashes.c_str(), CFile::modeRead | CFile::shareDenyWrite)) << Utf8(name);
        EXPECT_EQ(std::wstring(file.GetFileTitle().GetString()), expected) << Utf8(name) << ", slashes";
        file.Close();
        EXPECT_TRUE(file.GetFileTitle().IsEmpty()) << "no file open";
    }
}

// Where GetFileTitleW refuses a name that the file system takes, the title is
// still the shell's display name, never empty.
TEST_F(FileTitle, NamesTheDialogsRefuseAreShownAsTheShellShowsThem) {
    for (const std::wstring& name : {std::wstring(L"fw [2].dfu"), std::wstring(L"[draft]")}) {
        const std::wstring path = Make(name);
        CFile file;
        ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead | CFile::shareDenyWrite)) << Utf8(name);
        EXPECT_EQ(std::wstring(file.GetFileTitle().GetString()), ShellDisplayName(path)) << Utf8(name);
    }
}

}  // namespace
