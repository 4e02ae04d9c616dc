// The walk over the object map and the component-category step, on object
// maps of the test's own.
#include <gtest/gtest.h>

#include <windows.h>
#include <ole2.h>

#include <string>
#include <vector>

#include "registration/server_registration.h"

#include "common/registry.h"

namespace {

// Each Record<N> call appends "N+" or "N-" here in call order, so a test can check which entries a
// walk reached and in what sequence. It is cleared before every walk.
std::vector<std::string> g_calls;

// One class id per map entry. Only the fact that they differ matters to the walk tests.
const CLSID kDescribed = {0x1d0c5a01, 0x6e2f, 0x4a7b, {0x9a, 0x31, 0x52, 0x0b, 0x4e, 0x77, 0x18, 0x01}};
const CLSID kFirst = {0x1d0c5a02, 0x6e2f, 0x4a7b, {0x9a, 0x31, 0x52, 0x0b, 0x4e, 0x77, 0x18, 0x02}};
const CLSID kFailing = {0x1d0c5a03, 0x6e2f, 0x4a7b, {0x9a, 0x31, 0x52, 0x0b, 0x4e, 0x77, 0x18, 0x03}};
const CLSID kAfter = {0x1d0c5a04, 0x6e2f, 0x4a7b, {0x9a, 0x31, 0x52, 0x0b, 0x4e, 0x77, 0x18, 0x04}};

// Stands in for an entry's registration function. N identifies the entry, and N == 3 returns
// E_FAIL in both directions, so the third entry is the one that fails.
template <int N>
HRESULT Record(BOOL bRegister) {
    g_calls.push_back(std::to_string(N) + (bRegister ? "+" : "-"));
    return N == 3 ? E_FAIL : S_OK;
}
// The walk below never calls entry 1, whose function returns text. It does call entry 2, whose
// function returns null, and entry 3, which has no such function.
const wchar_t* Described() { return L"registered elsewhere"; }
const wchar_t* NotDescribed() { return nullptr; }

// An all-null entry closes the map.
ObjectMapEntry g_map[] = {
    {&kDescribed, Record<1>, nullptr, nullptr, nullptr, Described, nullptr, nullptr},
    {&kFirst, Record<2>, nullptr, nullptr, nullptr, NotDescribed, nullptr, nullptr},
    {&kFailing, Record<3>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&kAfter, Record<4>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

TEST(ObjectMapWalk, RegistrationStopsAtTheFirstFailureAndUnregistrationGoesOn) {
    // Zeroed, then given only the record size and the map; nothing else is set for these walks.
    CServerModule module = {};
    module.m_dwRecordSize = kServerModuleRecordSize;
    module.m_pObjectMap = g_map;

    g_calls.clear();
    // The type library is never reached: the third class fails first.
    EXPECT_EQ(E_FAIL, RegisterAllClasses(&module, TRUE));
    // Entry 4 is absent: registration returns at the first failing entry without calling the rest.
    EXPECT_EQ((std::vector<std::string>{"2+", "3+"}), g_calls);

    g_calls.clear();
    // Unregistration goes on to entry 4 after entry 3's E_FAIL and still returns S_OK, so a
    // failing entry neither stops it nor shows in its result.
    EXPECT_EQ(S_OK, UnregisterAllClasses(&module, FALSE));
    EXPECT_EQ((std::vector<std::string>{"2-", "3-", "4-"}), g_calls);
}

bool KeyExists(const std::wstring& path) { return RegistryKeyExists(HKEY_CLASSES_ROOT, path); }

TEST(ClassCategories, AreRegisteredAndRemovedOneAtATimeByKind) {
    // The category step runs with COM initialised on this thread; the CoUninitialize at the end
    // balances this call.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // A class and categories of this test's own, so no other test sees them.
    const CLSID cls = {0x1d0c5a10, 0x6e2f, 0x4a7b, {0x9a, 0x31, 0x52, 0x0b, 0x4e, 0x77, 0x18, 0x10}};
    // Text form of cls, used to build registry paths; it must stay in step with the value above.
    const wchar_t* clsText = L"{1D0C5A10-6E2F-4A7B-9A31-520B4E771810}";
    const GUID implemented = {0x1d0c5a11, 0x6e2f, 0x4a7b, {0x9a, 0x31, 0x52, 0x0b, 0x4e, 0x77, 0x18, 0x11}};
    const GUID required = {0x1d0c5a12, 0x6e2f, 0x4a7b, {0x9a, 0x31, 0x52, 0x0b, 0x4e, 0x77, 0x18, 0x12}};
    const wchar_t* implementedText = L"{1D0C5A11-6E2F-4A7B-9A31-520B4E771811}";
    const wchar_t* requiredText = L"{1D0C5A12-6E2F-4A7B-9A31-520B4E771812}";
    // Kind End with a null GUID closes the table.
    const CategoryEntry table[] = {{CategoryKind::Implemented, &implemented},
                                   {CategoryKind::Required, &required},
                                   {CategoryKind::End, nullptr}};

    // A null table succeeds without creating the class key at all.
    EXPECT_EQ(S_OK, UpdateClassCategories(cls, nullptr, TRUE));
    const std::wstring classKey = std::wstring(L"CLSID\\") + clsText;
    EXPECT_FALSE(KeyExists(classKey));

    EXPECT_EQ(S_OK, UpdateClassCategories(cls, table, TRUE));
    EXPECT_TRUE(KeyExists(classKey + L"\\Implemented Categories\\" + implementedText));
    EXPECT_TRUE(KeyExists(classKey + L"\\Required Categories\\" + requiredText));
    // Each GUID goes only under the subkey of its own kind.
    EXPECT_FALSE(KeyExists(classKey + L"\\Implemented Categories\\" + requiredText));

    EXPECT_EQ(S_OK, UpdateClassCategories(cls, table, FALSE));
    EXPECT_FALSE(KeyExists(classKey + L"\\Implemented Categories\\" + implementedText));
    EXPECT_FALSE(KeyExists(classKey + L"\\Required Categories\\" + requiredText));

    // Removal is checked only for the GUID subkeys, so the class key and whatever is left under it
    // are deleted here to leave the root as it was found.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey.c_str());
    CoUninitialize();
}

}  // namespace
