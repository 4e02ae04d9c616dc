// A register pass that the registry stops half-way puts back exactly what was
// there before it: the trees that "ForceRemove" and "Delete" removed (every
// key, value, type and byte of data), the values it overwrote, and no key it
// made. The registry is compared whole, before and after, byte for byte.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/product.h"
#include "common/registry.h"
#include "registration/script_apply.h"
#include "private_classes_root.h"
#include "registry_links.h"

namespace {

const wchar_t kTestRoot[] = L"Software\\PellarinTest";
const wchar_t kBase[] = L"Software\\PellarinTest\\R";

std::wstring Base(const std::wstring& sub) { return std::wstring(kBase) + L"\\" + sub; }

HKEY MakeKey(HKEY hkRoot, const std::wstring& path, DWORD dwOptions = REG_OPTION_NON_VOLATILE) {
    HKEY hKey = nullptr;
    EXPECT_EQ(RegCreateKeyExW(hkRoot, path.c_str(), 0, nullptr, dwOptions, KEY_ALL_ACCESS, nullptr, &hKey, nullptr), 0)
        << testing::PrintToString(path);
    return hKey;
}

void SetValue(HKEY hkRoot, const std::wstring& path, const wchar_t* pszName, DWORD dwType, const void* pData,
              DWORD cb) {
    HKEY hKey = MakeKey(hkRoot, path);
    // One unit more than the data, not zero, so that the system adds no terminator to a string.
    std::vector<BYTE> buffer(static_cast<const BYTE*>(pData), static_cast<const BYTE*>(pData) + cb);
    buffer.insert(buffer.end(), {0xEE, 0xEE});
    EXPECT_EQ(RegSetValueExW(hKey, pszName, 0, dwType, buffer.data(), cb), 0);
    RegCloseKey(hKey);
}
// A key full of what a string-only interpreter could lose: every value type,
// empty data, a string without its terminator, nested and empty subkeys.
void FillTree(const std::wstring& path) {
    const DWORD dw = 0x12345678;
    const ULONGLONG qw = 0x0123456789ABCDEFull;
    const BYTE bin[] = {0x00, 0xFF, 0x10};
    const wchar_t multi[] = L"one\0two\0";
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, path, nullptr, L"old default"));
    SetValue(HKEY_CURRENT_USER, path, L"Dword", REG_DWORD, &dw, sizeof dw);
    SetValue(HKEY_CURRENT_USER, path, L"Qword", REG_QWORD, &qw, sizeof qw);
    SetValue(HKEY_CURRENT_USER, path, L"Binary", REG_BINARY, bin, sizeof bin);
    SetValue(HKEY_CURRENT_USER, path, L"EmptyBinary", REG_BINARY, bin, 0);
    SetValue(HKEY_CURRENT_USER, path, L"None", REG_NONE, bin, 0);
    SetValue(HKEY_CURRENT_USER, path, L"EmptyString", REG_SZ, L"", sizeof(wchar_t));
    SetValue(HKEY_CURRENT_USER, path, L"Unterminated", REG_SZ, L"abc", 3 * sizeof(wchar_t));
    SetValue(HKEY_CURRENT_USER, path, L"Expand", REG_EXPAND_SZ, L"%TEMP%\\x", 9 * sizeof(wchar_t));
    SetValue(HKEY_CURRENT_USER, path, L"Multi", REG_MULTI_SZ, multi, sizeof multi);
    SetValue(HKEY_CURRENT_USER, path + L"\\Sub\\Deeper", L"Dword", REG_DWORD, &dw, sizeof dw);
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, path + L"\\Sub", nullptr, L"sub"));
    RegCloseKey(MakeKey(HKEY_CURRENT_USER, path + L"\\EmptyKey"));
}

// The body is placed inside HKCU\Software\PellarinTest\R, which no pass removes.
std::wstring Wrap(const std::wstring& body) {
    return L"HKCU { NoRemove Software { NoRemove PellarinTest { NoRemove R {\r\n" + body + L"\r\n} } } }\r\n";
}

HRESULT Register(const std::wstring& text) {
    CRegistryScript script;
    EXPECT_EQ(script.AddReplacement(L"Module", L"C:\\x\\Pellarin.DLL"), S_OK);
    return script.ApplyText(text.c_str(), TRUE);
}

std::wstring Repeat(const std::wstring& unit, size_t n) {
    std::wstring s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

class RollbackTest : public testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot);
        FillTree(Base(L"Class"));
        FillTree(Base(L"Other"));
        EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kBase, L"BaseValue", L"old"));
        // A volatile key: the registry refuses to make a lasting key below it.
        RegCloseKey(MakeKey(HKEY_CURRENT_USER, Base(L"Menu"), REG_OPTION_VOLATILE));
        HKEY hOld = MakeKey(HKEY_CURRENT_USER, Base(L"Menu\\Old"), REG_OPTION_VOLATILE);
        RegSetValueExW(hOld, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"v"), 2 * sizeof(wchar_t));
        RegCloseKey(hOld);
        m_before = RegistryText(HKEY_CURRENT_USER, kBase);
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot); }
    std::wstring m_before;
};

TEST_F(RollbackTest, TheSceneIsWhatItShouldBe) {
    // The dump shows what the cases below must bring back.
    EXPECT_NE(m_before.find(L"Class|Unterminated=S(6):abc\n"), std::wstring::npos) << m_before;
    EXPECT_NE(m_before.find(L"Class|EmptyBinary=B:\n"), std::wstring::npos);
    EXPECT_NE(m_before.find(L"Class|Qword=T11:efcdab8967452301\n"), std::wstring::npos);
    EXPECT_NE(m_before.find(L"Class\\Sub\\Deeper|Dword=D:305419896\n"), std::wstring::npos);
    // A lasting key below the volatile one is refused: that is how the cases fail.
    HKEY hKey = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Base(L"Menu\\New").c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
}

TEST_F(RollbackTest, AFailedPassPutsBackExactlyWhatWasThere) {
    const std::wstring overlong = Repeat(L"L", 300);  // a key name the registry refuses
    const struct {
        const char* what;
        std::wstring text;
    } cases[] = {
        {"failure after ForceRemove over an existing tree",
         Wrap(L"ForceRemove Class = s 'new' { val Dword = d 1 Sub = s 's' } NoRemove Menu { Handler = s 'h' }")},
        {"failure after ForceRemove of a volatile key below a volatile key",
         Wrap(L"NoRemove Menu { ForceRemove Old = s 'new' }")},
        {"failure after Delete",
         Wrap(L"Delete Other Delete Class New = s 'n' " + overlong)},
        {"failure after nested ForceRemove and Delete in kept keys",
         Wrap(L"Class = s 'kept' { ForceRemove Sub { Deeper = s 'd' } Delete EmptyKey } "
              L"Other { ForceRemove Sub } NoRemove Menu { Handler }")},
        {"failure in the second root block: the first is taken back too",
         Wrap(L"ForceRemove Class = s 'first' New = s 'n' { val V = d 7 } Delete Other val BaseValue = s 'new'") +
             Wrap(L"ForceRemove Class Other = s 'second' " + overlong)},
        {"non-string values overwritten with other types",
         Wrap(L"Class { val Dword = s 'text' val Binary = d 5 val EmptyBinary = b 0102 val Unterminated = b '' "
              L"val Multi = s 'm' val Fresh = d 1 } Other = s 'changed' { Sub = b 00 } " + overlong)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Register(c.text), DISP_E_EXCEPTION);
        EXPECT_EQ(RegistryText(HKEY_CURRENT_USER, kBase), m_before);
        // The volatile key's subkey came back volatile (the registry would refuse anything else).
        HKEY hKey = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Base(L"Menu\\Old").c_str(), 0, KEY_READ, &hKey), 0);
        if (hKey) RegCloseKey(hKey);
    }
}

TEST_F(RollbackTest, ThePassThatSucceedsKeepsItsChanges) {
    // The same kind of script without the refusal: the changes stay.
    ASSERT_EQ(Register(Wrap(L"ForceRemove Class = s 'new' { val Dword = d 1 } Delete Other")), S_OK);
    EXPECT_EQ(RegistryText(HKEY_CURRENT_USER, Base(L"Class")), SortedLines(L"|@=S:new\n|Dword=D:1"));
    EXPECT_EQ(RegistryText(HKEY_CURRENT_USER, Base(L"Other")), L"<none>");
}

// ---- links ----

// Class holds a link to a key outside the script's tree and a link back up
// to R: a rollback must make both again as links, and touch no target.
class LinkRollbackTest : public testing::Test {
protected:
    static constexpr const wchar_t* kTarget = L"Software\\PellarinLinkTarget";
    static constexpr const wchar_t* kMissing = L"Software\\PellarinLinkMissing";
    void SetUp() override {
        TearDown();
        FillTree(Base(L"Class"));
        FillTree(kTarget);
        ASSERT_TRUE(MakeCurrentUserLink(Base(L"Class\\L"), kTarget));
        ASSERT_TRUE(MakeCurrentUserLink(Base(L"Class\\Sub\\Up"), kBase));
        // Making a key through a link to nothing makes the link's target.
        ASSERT_TRUE(MakeCurrentUserLink(Base(L"Class\\Dangling"), kMissing));
        m_before = LinkAwareText(kBase);
        m_target = RegistryText(HKEY_CURRENT_USER, kTarget);
        ASSERT_NE(m_before.find(L"Class\\L=>" + CurrentUserObjectName(kTarget) + L"\n"), std::wstring::npos) << m_before;
    }
    void TearDown() override {
        DeleteTreeKeepingTargets(kTestRoot);
        DeleteTreeKeepingTargets(kTarget);
        DeleteTreeKeepingTargets(kMissing);
    }
    std::wstring m_before, m_target;
};

TEST_F(LinkRollbackTest, AFailedPassMakesItsLinksAgainAsLinks) {
    const std::wstring overlong = Repeat(L"L", 300);
    for (const std::wstring& body : {L"ForceRemove Class { L = s 'plain' } " + overlong,
                                     L"Delete Class " + overlong,
                                     L"NoRemove Class { Delete L ForceRemove Sub { Up } } " + overlong,
                                     L"NoRemove Class { Dangling = s 'made' { New } } " + overlong}) {
        SCOPED_TRACE(testing::PrintToString(body.substr(0, 60)));
        EXPECT_EQ(Register(Wrap(body)), DISP_E_EXCEPTION);
        EXPECT_EQ(LinkAwareText(kBase), m_before);
        EXPECT_EQ(LinkTarget(Base(L"Class\\L")), CurrentUserObjectName(kTarget));
        EXPECT_EQ(RegistryText(HKEY_CURRENT_USER, kTarget), m_target);
        EXPECT_EQ(RegistryText(HKEY_CURRENT_USER, kMissing), L"<none>");
    }
}

// ---- the shipped script over an existing registration ----

TEST_F(RollbackTest, ARefusedReRegistrationLeavesTheEarlierOneWhole) {
    HMODULE hModule = LoadLibraryW(L"script_res.dll");
    ASSERT_NE(hModule, nullptr);
    {
        PrivateClassesRoot classesRoot;
        ASSERT_EQ(ApplyScriptResource(hModule, IDR_DFUSHELLEXT, TRUE), S_OK);
        // What someone else keeps in the keys that the script makes new.
        const std::wstring classKey = std::wstring(L"CLSID\\") + kClsidText;
        EXPECT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, classKey, L"Foreign", L"x"));
        const DWORD dw = 7;
        SetValue(HKEY_CLASSES_ROOT, classKey + L"\\Programmable\\Foreign", L"D", REG_DWORD, &dw, sizeof dw);
        // The context-menu handlers' key made volatile, with a handler of someone else's in it.
        ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"dfufile\\ShellEx\\ContextMenuHandlers"), 0);
        RegCloseKey(MakeKey(HKEY_CLASSES_ROOT, L"dfufile\\ShellEx\\ContextMenuHandlers", REG_OPTION_VOLATILE));
        RegCloseKey(MakeKey(HKEY_CLASSES_ROOT, L"dfufile\\ShellEx\\ContextMenuHandlers\\Other", REG_OPTION_VOLATILE));
        const std::wstring before = RegistryText(HKEY_CURRENT_USER, PrivateClassesRoot::kPath);
        ASSERT_NE(before.find(classKey + L"\\InprocServer32|@="), std::wstring::npos);

        EXPECT_EQ(ApplyScriptResource(hModule, IDR_DFUSHELLEXT, TRUE), DISP_E_EXCEPTION);
        EXPECT_EQ(RegistryText(HKEY_CURRENT_USER, PrivateClassesRoot::kPath), before);
    }
    FreeLibrary(hModule);
}

}  // namespace
