// CFile::GetStatus on an open file: its size and last write time as they are
// now, for the file that was opened, however its path was given.
#include "classlib/afx.h"

#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "common/scratch.h"

namespace {

class FileStatus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.Made());
        m_dir = m_folder.Path();
        m_dir.pop_back();  // no trailing backslash
        wchar_t cwd[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, cwd);
        m_cwd = cwd;
    }
    // Out of the folder before it goes.
    void TearDown() override { SetCurrentDirectoryW(m_cwd.c_str()); }

    static std::wstring Folder(const std::wstring& path) {
        EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
        return path;
    }
    static void Write(const std::wstring& path, size_t size) {
        ASSERT_TRUE(WriteFileBytes(path, std::string(size, 'x'))) << GetLastError();
    }

    ScratchFolder m_folder{L"classlib-status"};
    std::wstring m_dir, m_cwd;
};

// Another file of the same name in the folder that becomes current after the
// open: the status is still that of the file opened.
TEST_F(FileStatus, IsThatOfTheFileOpenedByARelativePath) {
    const std::wstring a = Folder(m_dir + L"\\a"), b = Folder(m_dir + L"\\b");
    Write(a + L"\\fw.dfu", 100);
    Write(b + L"\\fw.dfu", 7);
    ASSERT_TRUE(SetCurrentDirectoryW(a.c_str()));
    CFile file;
    ASSERT_TRUE(file.Open(L"fw.dfu", CFile::modeRead | CFile::shareDenyWrite));
    ASSERT_TRUE(SetCurrentDirectoryW(b.c_str()));
    CFileStatus status;
    ASSERT_TRUE(file.GetStatus(status));
    EXPECT_EQ(status.m_size, 100);
}

// Where others may write, the status follows what they wrote.
TEST_F(FileStatus, FollowsTheFileAsItIsNow) {
    const std::wstring path = m_dir + L"\\grows.bin";
    Write(path, 10);
    CFile file;
    ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead | CFile::shareDenyNone));
    CFileStatus before;
    ASSERT_TRUE(file.GetStatus(before));
    EXPECT_EQ(before.m_size, 10);

    UniqueHandle writer(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer) << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(writer.get(), "12345", 5, &n, nullptr));
    FILETIME written = {0x12345678u, 0x01D00000u};  // a time in 2014, unlike now
    ASSERT_TRUE(SetFileTime(writer.get(), nullptr, nullptr, &written));
    writer.reset();

    CFileStatus after;
    ASSERT_TRUE(file.GetStatus(after));
    EXPECT_EQ(after.m_size, 15);
    EXPECT_EQ(after.m_mtime.GetTime(), CTime(written).GetTime());
}

// A path longer than MAX_PATH (in its \\?\ form) opens and gives its status too.
TEST_F(FileStatus, LongPaths) {
    std::wstring dir = L"\\\\?\\" + m_dir;
    while (dir.size() < 300) dir = Folder(dir + L"\\" + std::wstring(60, L'd'));
    const std::wstring path = dir + L"\\long.bin";
    Write(path, 33);
    CFile file;
    ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead | CFile::shareDenyWrite));
    CFileStatus status;
    ASSERT_TRUE(file.GetStatus(status));
    EXPECT_EQ(status.m_size, 33);
    EXPECT_GT(status.m_mtime.GetTime(), 0);
    EXPECT_EQ(std::wstring(file.GetFileTitle().GetString()), L"long.bin");
}

}  // namespace
