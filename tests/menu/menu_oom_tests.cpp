// Memory running out while the menu is built: the handler's code is linked
// into this program, whose allocations fail on demand. Run from
// build/bin/menu-oom, beside Quenwick.exe and the engine double; the strings
// come from the Pellarin.DLL copy there.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "classlib/afx.h"
#include "dataobject.h"
#include "handler/com_test.h"
#include "handler/handler.h"

#include "handler/alloc_failure.h"

namespace {

// Creates or truncates the file and writes the text without its terminator. An ASSERT inside this
// void helper returns only from the helper, so the test that calls it goes on running.
void WriteText(const std::wstring& path, const char* text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, text, static_cast<DWORD>(strlen(text)), &n, nullptr);
    CloseHandle(h);
}

TEST(MenuOutOfMemory, EveryFailedAllocationLeavesNoItemBehind) {
    // The DLL is loaded as a data file, so its string resources can be read but none of its code
    // runs. Both module-state handles point at it so that the handler code linked into this
    // program finds its strings there.
    HMODULE hStrings = LoadLibraryExW((ProgramFolder() + L"Pellarin.DLL").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(hStrings, nullptr);
    AfxGetStaticModuleState()->m_hCurrentResourceHandle = hStrings;
    AfxGetStaticModuleState()->m_hCurrentInstanceHandle = hStrings;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id in the name keeps runs that overlap from sharing the same temporary file.
    const std::wstring file = std::wstring(temp) + L"menu-oom-" + std::to_wstring(GetCurrentProcessId()) + L".dfu";
    WriteText(file, "firmware");
    WriteText(file + L".engine", "valid=1");
    // The double is given two ports and one device. The complete menu therefore has four items:
    // the plain one, then A, B and D. The pass that ends the loop expects exactly that.
    SetEnvironmentVariableW(L"OSTREL_DOUBLE_PORTS", L"A|B");
    SetEnvironmentVariableW(L"OSTREL_DOUBLE_DEVICES", L"D");

    ComPtr<IContextMenu> menu;
    ASSERT_EQ(MakeHandler(nullptr, IID_IContextMenu, menu.Receive()), S_OK);
    ComPtr<IShellExtInit> init;
    ASSERT_EQ(menu->QueryInterface(IID_IShellExtInit, init.Receive()), S_OK);
    ComPtr<IDataObject> data;
    ASSERT_EQ(MakeDropDataObject({file}, data.Out()), S_OK);
    ASSERT_EQ(init->Initialize(nullptr, data.Get(), nullptr), S_OK);

    // Pass n fails the nth allocation, starting with the very first. The loop stops at the first
    // pass in which StopFailing returns false, meaning no allocation was failed.
    long n = 1;
    for (;; ++n) {
        // This bound stops a handler that never completes from looping forever.
        ASSERT_LT(n, 2000);
        SCOPED_TRACE(n);
        HMENU h = CreatePopupMenu();
        // The live-allocation count is taken before the call and compared afterwards, so memory
        // kept after a failure shows up as a leak.
        long live = g_nLive;
        FailNthAllocation(n);
        // An index of 0xFFFFFFFF appends the items, and identifiers start at 1.
        HRESULT hr = menu->QueryContextMenu(h, 0xFFFFFFFF, 1, 0x7FFF, CMF_NORMAL);
        bool failed = StopFailing();
        int items = GetMenuItemCount(h);
        DestroyMenu(h);
        if (!failed) {
            EXPECT_EQ(hr, MAKE_HRESULT(0, 0, 4));
            EXPECT_EQ(items, 4);
            break;
        }
        // After any failed allocation, the handler must report E_OUTOFMEMORY and leave the menu
        // empty. It must also keep no command for offset 0, so both the help text and invoking
        // that offset are refused.
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(items, 0) << "items without command lines";
        EXPECT_EQ(g_nLive.load(), live) << "leaked";
        wchar_t help[64];
        EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(help), 64), E_INVALIDARG);
        CMINVOKECOMMANDINFO ici = {sizeof ici};
        EXPECT_EQ(menu->InvokeCommand(&ici), E_INVALIDARG);
    }
    // A small n would mean that only a few allocation sites were exercised.
    EXPECT_GT(n, 10) << "the menu should need many allocations";

    // The ANSI help text needs a buffer of its own.
    char narrow[64];
    // The menu from the last, complete pass is still in force, so offset 0 is valid. Failing the
    // first allocation must fail the ANSI request and leave all 64 bytes of the caller's buffer as
    // '#'.
    memset(narrow, '#', sizeof narrow);
    FailNthAllocation(1);
    EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, narrow, 64), E_OUTOFMEMORY);
    EXPECT_TRUE(StopFailing());
    EXPECT_EQ(std::string(narrow, 64), std::string(64, '#'));

    DeleteFileW(file.c_str());
    DeleteFileW((file + L".engine").c_str());
}

}  // namespace
