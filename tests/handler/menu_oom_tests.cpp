// Memory running out while the menu is built: the handler's code is linked
// into this program, whose allocations fail on demand. Run from
// build/bin/menu-oom, beside Quenwick.exe and the engine double; the strings
// come from the Pellarin.DLL copy there.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "classlib/afx.h"
#include "dataobject.h"
#include "handler/handler.h"

#include "common/alloc_failure.h"
#include "common/com_test.h"
#include "common/engine_double/engine_double.h"
#include "common/files.h"
#include "common/scratch.h"

namespace {

// Each round fails one more allocation than the last, until QueryContextMenu needs fewer than n
// and completes; every failing round must return E_OUTOFMEMORY, add no item, free all it took and
// leave offset 0 naming no command.
TEST(MenuOutOfMemory, EveryFailedAllocationLeavesNoItemBehind) {
    HMODULE hStrings = LoadLibraryExW((ProgramFolder() + L"Pellarin.DLL").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(hStrings, nullptr);
    // Loaded as a data file, the DLL serves only as the source of the handler's strings.
    AfxGetStaticModuleState()->m_hCurrentResourceHandle = hStrings;
    AfxGetStaticModuleState()->m_hCurrentInstanceHandle = hStrings;
    ScratchFolder scratch(L"menu-oom");
    const std::wstring file = scratch.Path(L"widget.dfu");
    ASSERT_TRUE(WriteFileBytes(file, "firmware"));
    // A valid file, two ports and one device give a full menu of 4 items: the plain one, A, B and
    // D.
    ASSERT_TRUE(SetEngineAnswer(file, "valid=1"));
    SetEnginePorts(L"A|B");
    SetEngineDevices(L"D");

    ComPtr<IContextMenu> menu;
    ASSERT_EQ(MakeHandler(nullptr, IID_IContextMenu, menu.put_void()), S_OK);
    ComPtr<IShellExtInit> init;
    ASSERT_EQ(menu->QueryInterface(IID_IShellExtInit, init.put_void()), S_OK);
    ComPtr<IDataObject> data;
    ASSERT_EQ(MakeDropDataObject({file}, data.put()), S_OK);
    ASSERT_EQ(init->Initialize(nullptr, data.get(), nullptr), S_OK);

    long n = 1;
    for (;; ++n) {
        // Stops the test if the menu never completes.
        ASSERT_LT(n, 2000);
        SCOPED_TRACE(n);
        HMENU h = CreatePopupMenu();
        // Taken before failing is armed, so the later comparison covers only this call.
        long live = LiveAllocations();
        FailNthAllocation(n);
        HRESULT hr = menu->QueryContextMenu(h, 0xFFFFFFFF, 1, 0x7FFF, CMF_NORMAL);
        // False means the nth allocation was never reached, so the menu was built whole.
        bool failed = StopFailing();
        int items = GetMenuItemCount(h);
        DestroyMenu(h);
        if (!failed) {
            EXPECT_EQ(hr, MAKE_HRESULT(0, 0, 4));
            EXPECT_EQ(items, 4);
            break;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(items, 0) << "items without command lines";
        EXPECT_EQ(LiveAllocations(), live) << "leaked";
        wchar_t help[64];
        // A failed build must not leave offsets from an earlier round in use.
        EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(help), 64), E_INVALIDARG);
        CMINVOKECOMMANDINFO ici = {sizeof ici};
        EXPECT_EQ(menu->InvokeCommand(&ici), E_INVALIDARG);
    }
    EXPECT_GT(n, 10) << "the menu should need many allocations";

    // The ANSI help text needs a buffer of its own.
    char narrow[64];
    memset(narrow, '#', sizeof narrow);
    // The loop ended on a complete menu, so offset 0 is valid and only the failed allocation can
    // refuse it; the '#' fill shows nothing reached the caller's buffer.
    FailNthAllocation(1);
    EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, narrow, 64), E_OUTOFMEMORY);
    EXPECT_TRUE(StopFailing());
    EXPECT_EQ(std::string(narrow, 64), std::string(64, '#'));
}

}  // namespace
