// DllRegisterServer over an earlier registration that the registry refuses
// half-way leaves that registration whole; DllUnregisterServer without the
// shell's approval list still takes everything else off. These change the
// prefix's registration: they run under the "pellarin_hkcr" lock and put back
// the registration found at the start.
#include <gtest/gtest.h>

#include <windows.h>
#include <ole2.h>

#include "regtest.h"
#include "common/dll.h"
#include "common/files.h"
#include "common/scoped_registration.h"

using namespace regtest;

namespace {

const std::wstring kClassKey = L"CLSID\\" + kClsid;
const wchar_t kMenuHandlers[] = L"Software\\Classes\\dfufile\\ShellEx\\ContextMenuHandlers";

const auto* g_restore = ::testing::AddGlobalTestEnvironment(new RestoreRegistration);

class RegistrationRollback : public ::testing::Test {
protected:
    void SetUp() override { Wipe(); }
    void TearDown() override { Wipe(); }
};

// Everything registration writes or leaves: the script's keys, the approval
// value and the type library's registration.
RegistrySnapshot WholeState() {
    return RegistrySnapshot::FromText(ScriptState().Text() + TypeLibState().Text());
}

TEST_F(RegistrationRollback, ARefusedReRegistrationLeavesTheEarlierOneWhole) {
    ServerDll dll(ProgramFolder() + L"Pellarin.DLL");
    ASSERT_TRUE(dll.Loaded());
    ASSERT_EQ(S_OK, dll.Register());

    // The context-menu handlers' key made volatile: the registry then refuses
    // the lasting handler key, after the class key has been made new.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMenuHandlers));
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMenuHandlers, 0, nullptr, REG_OPTION_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    RegCloseKey(hKey);
    // Someone else's value in the class key, which the script makes new.
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, kClassKey.c_str(), L"Foreign", REG_BINARY, "\1\2", 2));
    const RegistrySnapshot before = WholeState();
    ASSERT_EQ(ProgramFolder() + L"Pellarin.DLL", ReadRegistryString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32"));

    EXPECT_EQ(DISP_E_EXCEPTION, dll.Register());
    EXPECT_EQ(before, WholeState());
    EXPECT_EQ(ProgramFolder() + L"Pellarin.DLL", ReadRegistryString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32"));
}

TEST_F(RegistrationRollback, UnregisteringWithoutTheApprovalListSucceedsAndRemovesTheRest) {
    ServerDll dll(ProgramFolder() + L"Pellarin.DLL");
    ASSERT_TRUE(dll.Loaded());
    ASSERT_EQ(S_OK, dll.Register());
    {
        ApprovalListRemoved removed;
        ASSERT_TRUE(removed.Existed());
        EXPECT_EQ(S_OK, dll.Unregister());
        // The list is the shell's: unregistering does not make it either.
        EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kApprovedKey));
        for (const std::wstring& gone : {kClassKey, std::wstring(kProgId), std::wstring(kVersionIndependentProgId),
                                         std::wstring(L"dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt"),
                                         L"TypeLib\\" + kLibid})
            EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, gone)) << testing::PrintToString(gone);
        EXPECT_EQ(RegistrySnapshot(), TypeLibState());
    }
}

}  // namespace
