/*
 * Tests the class library's CString formatting from literal formats and string resources, CTime
 * formatting, CStringList index lookup and walking, CFile opening, sharing and status, and the
 * module-state guard with the unload check. Each test stands alone; the file test works in a
 * scratch folder and deletes its file, and the module-state tests restore the state they change.
 */
#include "classlib/afx.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/files.h"
#include "common/scratch.h"

namespace {

TEST(CStringFormat, ConversionsUsedByTheResources) {
    struct Case {
        const wchar_t* fmt;
        long long a;
        const wchar_t* expected;
    };
    CString s;
    // Each conversion is checked on its own: %04X pads 0x12 to "0012", plain %X gives "89" with no
    // padding, and %li takes a long, so -7 prints with its sign.
    s.Format(L"0x%04X|%X|%li|%04X", 0x12u, 0x89u, -7L, 0x4567u);
    EXPECT_STREQ(s, L"0x0012|89|-7|4567");
    s.Format(L"%X", 0x100u);
    EXPECT_STREQ(s, L"100");
    // Both 64-bit conversions get values beyond 32 bits, so a narrowed argument would show as a
    // wrong number.
    s.Format(L"%lli|%I64d", 3000000000LL, -5000000000LL);
    EXPECT_STREQ(s, L"3000000000|-5000000000");
    s.Format(L"%s and %s, 100%%", L"\u00e9t\u00e9", L"");
    EXPECT_STREQ(s, L"\u00e9t\u00e9 and , 100%");
    // Width 5 right-aligns "ab" behind three spaces; %-4d left-aligns 3 and pads it to four
    // characters.
    s.Format(L"[%5s|%-4d|%c]", L"ab", 3, L'x');
    EXPECT_STREQ(s, L"[   ab|3   |x]");
}

TEST(CStringFormat, FromStringResourceOfTheCurrentModule) {
    CString s;
    // A number in place of the format takes the format from the string resource of that id in the
    // current module; the expected text follows from that resource and these arguments.
    s.Format(1u, L"fw.dfu", 900L, 0x123u, 0x89u);
    EXPECT_STREQ(s, L"fw.dfu has 900 bytes, id 0x0123, rel 89");
    s.Format(3u, 4294967296LL);
    EXPECT_STREQ(s, L"Size 4294967296");
    // A missing resource formats as empty.
    s.Format(999u, 1);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CTimeFormat, LongFormInLocalTime) {
    CString s = CTime(static_cast<__time64_t>(0)).Format(2u);
    EXPECT_FALSE(s.IsEmpty());
    // Only that the text is non-empty and names the year is checked, not its exact form.
    EXPECT_NE(s.Find(L"1970"), -1);
}

TEST(CStringList, IndexLookupAndOrder) {
    CStringList l(10);
    EXPECT_EQ(l.FindIndex(0), nullptr);
    // Twenty-five items, more than the 10 given to the constructor, so lookups by index reach past
    // the first 10 items.
    for (int i = 0; i < 25; ++i) {
        CString s;
        s.Format(L"item %d", i);
        l.AddTail(s);
    }
    EXPECT_EQ(l.GetCount(), 25);
    EXPECT_STREQ(l.GetAt(l.FindIndex(0)), L"item 0");
    EXPECT_STREQ(l.GetAt(l.FindIndex(24)), L"item 24");
    // Indices past the end or below zero give no position rather than an item.
    EXPECT_EQ(l.FindIndex(25), nullptr);
    EXPECT_EQ(l.FindIndex(-1), nullptr);
    POSITION pos = l.GetHeadPosition();
    int n = 0;
    while (pos) {
        CString expected;
        expected.Format(L"item %d", n++);
        // GetNext returns the item at pos and moves pos on, to null after the last item, which
        // ends the loop.
        EXPECT_EQ(l.GetNext(pos), expected);
    }
    EXPECT_EQ(n, 25);
    l.RemoveAll();
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(l.GetHeadPosition(), nullptr);
}

TEST(CFileTest, StatusTitleAndShareModes) {
    ScratchFolder scratch(L"classlib");
    std::wstring path = scratch.Path(L"classlib \u00e9 test.bin");
    ASSERT_TRUE(WriteFileBytes(path, "hello"));
    {
        CFile f;
        ASSERT_TRUE(f.Open(path.c_str(), CFile::modeRead | CFile::shareDenyWrite));
        CFileStatus st;
        ASSERT_TRUE(f.GetStatus(st));
        EXPECT_EQ(st.m_size, 5);
        EXPECT_GT(st.m_mtime.GetTime(), 0);
        EXPECT_STREQ(f.GetFileTitle(), L"classlib \u00e9 test.bin");
        // While we deny write access, nobody can open the file for writing.
        HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        // Denying write refuses a later writer even though it offers full sharing itself.
        EXPECT_EQ(w, INVALID_HANDLE_VALUE);
        if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    }
    {
        // A writer elsewhere makes our deny-write open fail.
        HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(w, INVALID_HANDLE_VALUE);
        CFile f;
        // The reverse case: a writer that is already open makes the deny-write open fail.
        EXPECT_FALSE(f.Open(path.c_str(), CFile::modeRead | CFile::shareDenyWrite));
        CloseHandle(w);
    }
    CFileStatus st;
    EXPECT_TRUE(CFile::GetStatus(path.c_str(), st));
    DeleteFileW(path.c_str());
    EXPECT_FALSE(CFile::GetStatus(path.c_str(), st));
    CFile f;
    EXPECT_FALSE(f.Open(L"", CFile::modeRead | CFile::shareDenyWrite));
    // A folder is not a file.
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // GetTempPathW gives a folder path, so the open must fail.
    EXPECT_FALSE(f.Open(dir, CFile::modeRead | CFile::shareDenyWrite));
}

TEST(ModuleState, GuardRestoresPreviousStateOnEveryWayOut) {
    AFX_MODULE_STATE* before = AfxGetModuleState();
    // Only its address is compared; its fields are all empty.
    AFX_MODULE_STATE other = {nullptr, nullptr, 0};
    {
        AFX_MAINTAIN_STATE2 guard(&other);
        EXPECT_EQ(AfxGetModuleState(), &other);
        {
            AFX_MAINTAIN_STATE2 inner(AfxGetStaticModuleState());
            EXPECT_EQ(AfxGetModuleState(), AfxGetStaticModuleState());
        }
        EXPECT_EQ(AfxGetModuleState(), &other);
    }
    EXPECT_EQ(AfxGetModuleState(), before);
    try {
        // The guard's destructor runs as the exception unwinds, so the earlier state comes back.
        AFX_MAINTAIN_STATE2 guard(&other);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(AfxGetModuleState(), before);
    // The state is per thread.
    AFX_MAINTAIN_STATE2 guard(&other);
    AFX_MODULE_STATE* seenOnOtherThread = nullptr;
    // The guard stays held for the rest of the test; a new thread still sees its own state.
    std::thread t([&] { seenOnOtherThread = AfxGetModuleState(); });
    t.join();
    EXPECT_NE(seenOnOtherThread, &other);
}

TEST(ModuleState, CanUnloadFollowsLibraryObjects) {
    EXPECT_EQ(AfxDllCanUnloadNow(), S_OK);
    AfxOleLockApp();
    // One lock makes unloading refused until the matching unlock.
    EXPECT_EQ(AfxDllCanUnloadNow(), S_FALSE);
    AfxOleUnlockApp();
    EXPECT_EQ(AfxDllCanUnloadNow(), S_OK);
}

}  // namespace
