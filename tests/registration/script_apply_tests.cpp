// The registry script applied to the real registry, read back with the
// registry API. Test scripts work below HKCU\Software\PellarinTest\T, which
// every test starts without and leaves behind deleted; the shipped script
// works below HKEY_CLASSES_ROOT, redirected to a private key where the test
// needs an exact, clean tree.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include "common/run_program.h"

#include <string>

#include "common/dll.h"
#include "common/files.h"
#include "common/product.h"
#include "common/registry.h"
#include "common/scoped_registration.h"
#include "common/scratch.h"
#include "registration/script_apply.h"
#include "private_classes_root.h"
#include "registry_links.h"

namespace {

const wchar_t kTestRoot[] = L"Software\\PellarinTest";
const wchar_t kBase[] = L"Software\\PellarinTest\\T";
const std::wstring kClsid = kClsidText;
const std::wstring kLibid = GuidText(LIBID_PELLARINLib);
// script_res.dll carries the shipped script under the DLL's own ID.
const UINT kShippedScript = IDR_DFUSHELLEXT;

// ---- reading the registry back ----

// Everything below a key in the kit's registry text (common/registry.h): one
// sorted line per key ("A\B") and value ("A\B|name=S:text", "|@=..." for the
// key's own default value); "<none>" without the key.
std::wstring Dump(HKEY hkRoot, const std::wstring& path) { return RegistryText(hkRoot, path); }

// Expected dumps are written one line per entry in any order, joined by "\n".
std::wstring Tree(const std::wstring& text) { return SortedLines(text); }

std::wstring BaseDump() { return Dump(HKEY_CURRENT_USER, kBase); }

// ---- writing the registry directly, to set the scene ----

void MakeKey(HKEY hkRoot, const std::wstring& path) {
    HKEY hKey;
    ASSERT_EQ(RegCreateKeyExW(hkRoot, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr), 0);
    RegCloseKey(hKey);
}

std::wstring Base(const std::wstring& sub) { return std::wstring(kBase) + L"\\" + sub; }

// ---- applying scripts ----

// The body is placed inside HKCU\Software\PellarinTest\T, which no pass removes.
std::wstring Wrap(const std::wstring& body) {
    return L"HKCU\r\n{\r\n\tNoRemove Software { NoRemove PellarinTest { NoRemove T {\r\n" + body +
           L"\r\n} } }\r\n}\r\n";
}

HRESULT ApplyText(const std::wstring& text, BOOL bRegister) {
    CRegistryScript script;
    EXPECT_EQ(script.AddReplacement(L"Module", L"C:\\it''s here\\Pellarin.DLL"), S_OK);
    return script.ApplyText(text.c_str(), bRegister);
}
HRESULT Register(const std::wstring& body) { return ApplyText(Wrap(body), TRUE); }
HRESULT Unregister(const std::wstring& body) { return ApplyText(Wrap(body), FALSE); }

std::wstring Repeat(const std::wstring& unit, size_t n) {
    std::wstring s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

class ScriptTest : public testing::Test {
protected:
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot); }
};

// ---- the register pass ----

TEST_F(ScriptTest, RegisterWritesKeysAndValues) {
    const std::wstring q4094 = Repeat(L"q", 4094);
    const std::wstring n259 = Repeat(L"n", 259);
    const struct {
        std::wstring body;
        std::wstring tree;
    } cases[] = {
        {L"A = s 'it''s'", L"A\nA|@=S:it's"},
        {L"A = s ''", L"A\nA|@=S:"},
        {L"'Key with spaces' = s \"dq\"", L"Key with spaces\nKey with spaces|@=S:\"dq\""},
        {L"A { val V = s '100%%' }", L"A\nA|V=S:100%"},
        {L"A = s '%module%' { val M = s '%MODULE%' }",
         L"A\nA|@=S:C:\\it's here\\Pellarin.DLL\nA|M=S:C:\\it's here\\Pellarin.DLL"},
        {L"A { val D = d '42' val Max = d 4294967295 }", L"A\nA|D=D:42\nA|Max=D:4294967295"},
        {L"A { val B = b '0a1F' val E = b '' val F = b FFff00 }", L"A\nA|B=B:0a1f\nA|E=B:\nA|F=B:ffff00"},
        // Keywords and type letters in any case.
        {L"a = S 'x' { VAL v = D 7 vAl w = b 01 } noremove b forceremove c delete d",
         L"a\na|@=S:x\na|v=D:7\na|w=B:01\nb\nc"},
        // Nested blocks at any depth, and a named value in the block's own key.
        {L"val Top = s t A { B { C = s c } val V = s v }", L"|Top=S:t\nA\nA|V=S:v\nA\\B\nA\\B\\C\nA\\B\\C|@=S:c"},
        // A key written as a GUID after an entry with a value is a sibling, not a block.
        {L"A = s 'a' {5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85} = s 'g'",
         L"A\nA|@=S:a\n{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}\n{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}|@=S:g"},
        // A name written against a brace is one token with it.
        {L"A {B", L"A\n{B"},
        {L"A { val " + n259 + L" = s '" + q4094 + L"' }", L"A\nA|" + n259 + L"=S:" + q4094},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body.substr(0, 80)));
        RegDeleteTreeW(HKEY_CURRENT_USER, kBase);
        ASSERT_EQ(Register(c.body), S_OK);
        EXPECT_EQ(BaseDump(), Tree(c.tree));
    }
}

TEST_F(ScriptTest, RegisterReusesKeysAndRemakesForceRemoveKeysExceptNeverDeleteNames) {
    const struct {
        std::wstring body;
        std::wstring tree;  // after, from a base of: A (value V, subkey S), CLSID\Foo, TypeLib\Bar
    } cases[] = {
        {L"A = s 'new'", L"A\nA|@=S:new\nA|V=S:old\nA\\S\nCLSID\nCLSID\\Foo\nTypeLib\nTypeLib\\Bar"},
        {L"ForceRemove A = s 'new'", L"A\nA|@=S:new\nCLSID\nCLSID\\Foo\nTypeLib\nTypeLib\\Bar"},
        {L"Delete A", L"CLSID\nCLSID\\Foo\nTypeLib\nTypeLib\\Bar"},
        {L"Delete Missing = s 'x'", L"A\nA|V=S:old\nA\\S\nCLSID\nCLSID\\Foo\nTypeLib\nTypeLib\\Bar"},
        {L"ForceRemove clsid { Baz } ForceRemove TYPELIB Delete typelib Delete CLSID",
         L"A\nA|V=S:old\nA\\S\nCLSID\nCLSID\\Baz\nCLSID\\Foo\nTypeLib\nTypeLib\\Bar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        RegDeleteTreeW(HKEY_CURRENT_USER, kBase);
        EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, Base(L"A"), L"V", L"old"));
        MakeKey(HKEY_CURRENT_USER, Base(L"A\\S"));
        MakeKey(HKEY_CURRENT_USER, Base(L"CLSID\\Foo"));
        MakeKey(HKEY_CURRENT_USER, Base(L"TypeLib\\Bar"));
        ASSERT_EQ(Register(c.body), S_OK);
        EXPECT_EQ(BaseDump(), Tree(c.tree));
    }
}

TEST_F(ScriptTest, FaultsOfTheScriptTouchNothing) {
    ULONG ul;
    const HRESULT hrNotANumber = VarUI4FromStr(const_cast<OLECHAR*>(L"abc"), 0, 0, &ul);
    const HRESULT hrNegative = VarUI4FromStr(const_cast<OLECHAR*>(L"-1"), 0, 0, &ul);
    ASSERT_TRUE(FAILED(hrNotANumber) && FAILED(hrNegative));

    // Every case first writes, deletes and remakes things, then meets its fault.
    const std::wstring before = L"ForceRemove Old = s 'remade' Delete A New = s 'n' { val V = s v } A = s 'changed' ";
    const struct {
        std::wstring fault;
        HRESULT hr;
    } cases[] = {
        {L"X { val B = b '0a1' }", E_FAIL},
        // A digit that is not hexadecimal is a fault of the script, wherever it stands.
        {L"X { val B = b '0a1G' }", DISP_E_EXCEPTION},
        {L"X = b 'G0'", DISP_E_EXCEPTION},
        {L"X = b ' 1'", DISP_E_EXCEPTION},
        // An empty key name would name the block's own key: refused in every position.
        {L"''", DISP_E_EXCEPTION},
        {L"'' = s 'x'", DISP_E_EXCEPTION},
        {L"X { '' }", DISP_E_EXCEPTION},
        {L"ForceRemove ''", DISP_E_EXCEPTION},
        {L"NoRemove ''", DISP_E_EXCEPTION},
        {L"Delete ''", DISP_E_EXCEPTION},
        {L"X { Delete '' }", DISP_E_EXCEPTION},
        {L"X { val D = d 'abc' }", hrNotANumber},
        {L"X = d '-1'", hrNegative},
        {L"X = q 'a'", DISP_E_EXCEPTION},
        {L"X { val V s 'a' }", DISP_E_EXCEPTION},
        {L"X\\Y = s 'a'", DISP_E_EXCEPTION},
        {L"ForceRemove X\\Y", DISP_E_EXCEPTION},
        {L"Delete X\\Y", DISP_E_EXCEPTION},
        {L"X { val " + Repeat(L"n", 260) + L" = s 'a' }", DISP_E_EXCEPTION},
        {L"X = s " + Repeat(L"p", 4096), DISP_E_EXCEPTION},
        {L"X = s '" + Repeat(L"q", 4095) + L"'", DISP_E_EXCEPTION},
        {L"X = s 'unclosed } } } }", DISP_E_EXCEPTION},
        // Nested blocks where the language has none.
        {L"X { val V = s 'a' { Y } }", DISP_E_EXCEPTION},
        {L"Delete X { Y }", DISP_E_EXCEPTION},
        {L"Delete X = s 'a' { Y }", DISP_E_EXCEPTION},
        // Too deep: the walk stops before the stack does.
        {Repeat(L"N { ", 100) + Repeat(L"} ", 100), DISP_E_EXCEPTION},
        {Repeat(L"N { ", 20000), DISP_E_EXCEPTION},
        // Expansion faults fail before anything is read.
        {L"X = s '%Nope%'", DISP_E_EXCEPTION},
        {L"X = s '%" + Repeat(L"N", 32) + L"%'", E_FAIL},
        {L"X = s '100%'", DISP_E_EXCEPTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fault.substr(0, 80)));
        RegDeleteTreeW(HKEY_CURRENT_USER, kBase);
        EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, Base(L"A"), nullptr, L"kept"));
        EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, Base(L"Old"), L"V", L"kept"));
        MakeKey(HKEY_CURRENT_USER, Base(L"Old\\Sub"));
        const std::wstring tree = BaseDump();
        EXPECT_EQ(Register(before + c.fault), c.hr);
        EXPECT_EQ(BaseDump(), tree);
    }
}

TEST_F(ScriptTest, NestingUpToTheLimitWorks) {
    // The root block and the wrapper's blocks are four levels.
    const unsigned n = kMaxBlockDepth - 4;
    const std::wstring body = Repeat(L"N { ", n) + L"Leaf" + Repeat(L" }", n);
    ASSERT_EQ(Register(body), S_OK);
    std::wstring path = L"N";
    for (unsigned i = 1; i < n; ++i) path += L"\\N";
    HKEY hKey;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Base(path + L"\\Leaf").c_str(), 0, KEY_READ, &hKey), 0);
    RegCloseKey(hKey);
    ASSERT_EQ(Unregister(body), S_OK);
    EXPECT_EQ(BaseDump(), Tree(L""));

    const std::wstring deeper = L"N { " + body + L" }";
    EXPECT_EQ(Register(deeper), DISP_E_EXCEPTION);
    EXPECT_EQ(BaseDump(), Tree(L""));
    EXPECT_EQ(Unregister(deeper), DISP_E_EXCEPTION);
}

TEST_F(ScriptTest, ScriptStructure) {
    const struct {
        std::wstring text;
        HRESULT hrRegister;
        HRESULT hrUnregister;
    } cases[] = {
        {L"", S_OK, S_OK},
        {L" \r\n\t ", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        {L"HKCU { }", S_OK, S_OK},
        {L"\r\nhkey_current_user\r\n{\r\n}\r\n\r\nHkCu { }\t", S_OK, S_OK},
        {L"HKCU", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        {L"HKCU Software", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        {L"HKCU {", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        {L"HKCU { } }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        {L"HKXX { }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        {L"Software { }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
        // A key that can be neither opened nor made; unregistering only misses it.
        {L"HKPD { NoKeyThere }", DISP_E_EXCEPTION, S_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApplyText(c.text, TRUE), c.hrRegister) << testing::PrintToString(c.text);
        EXPECT_EQ(ApplyText(c.text, FALSE), c.hrUnregister) << testing::PrintToString(c.text);
    }
}

TEST_F(ScriptTest, EveryTruncationFailsCleanlyOrAppliesWholeBlocks) {
    const std::wstring script =
        Wrap(L"ForceRemove A = s 'it''s' { val D = d 5 val B = b 0a1b B { C = s '%MODULE%' } }") +
        Wrap(L"NoRemove E { F = s f } Delete G");
    const std::wstring firstTree =
        Tree(L"A\nA|@=S:it's\nA|D=D:5\nA|B=B:0a1b\nA\\B\nA\\B\\C\nA\\B\\C|@=S:C:\\it's here\\Pellarin.DLL");
    const std::wstring full = Tree(firstTree + L"E\nE\\F\nE\\F|@=S:f");
    ASSERT_EQ(ApplyText(script, TRUE), S_OK);
    ASSERT_EQ(BaseDump(), full);
    ASSERT_EQ(ApplyText(script, FALSE), S_OK);
    ASSERT_EQ(BaseDump(), Tree(L"E"));
    RegDeleteTreeW(HKEY_CURRENT_USER, kBase);

    // The first root block is whole once its "}" is in.
    const size_t firstLength = script.find(L"HKCU", 1);
    for (size_t n = 0; n < script.size(); ++n) {
        SCOPED_TRACE(n);
        const std::wstring cut = script.substr(0, n);
        const HRESULT hr = ApplyText(cut, TRUE);
        const std::wstring tree = BaseDump();
        if (n == 0) {
            EXPECT_EQ(hr, S_OK);
        } else if (n < firstLength - 2) {
            EXPECT_TRUE(FAILED(hr));
            EXPECT_EQ(tree, L"<none>");
        } else if (SUCCEEDED(hr)) {
            EXPECT_TRUE(tree == firstTree || tree == full);
        } else {
            // A register pass that fails applies nothing, earlier root blocks included.
            EXPECT_EQ(tree, L"<none>");
        }
        ApplyText(cut, FALSE);  // must merely not crash
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot);
    }
}

// ---- rollback ----

TEST_F(ScriptTest, AFailingRootBlockTakesBackTheWholePass) {
    const std::wstring first = Wrap(L"First = s '1'");
    const std::wstring third = Wrap(L"Third = s '3'");
    const std::wstring overlong = Repeat(L"L", 300);  // a name the registry refuses
    const struct {
        std::wstring second;
        HRESULT hr;
    } cases[] = {
        // A fault of the script: found before the block writes anything.
        {L"Second = s '2' Existing = s 'changed' { val V = s 'changed' Child } Bad = b '123'", E_FAIL},
        // The registry refuses a key half-way: what the block wrote is taken back.
        {L"Second = s '2' { Deeper { val V = d 1 } } Existing = s 'changed' { val V = s 'changed' val W = s 'new' "
         L"Child = s 'c' { Grandchild } } val BaseValue = s 'changed' val NewValue = s 'n' " +
             overlong + L" = s 'x'",
         DISP_E_EXCEPTION},
        {L"Existing { ForceRemove Fresh = s 'f' { Sub { " + overlong + L" } } }", DISP_E_EXCEPTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.second.substr(0, 80)));
        RegDeleteTreeW(HKEY_CURRENT_USER, kBase);
        EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, Base(L"Existing"), nullptr, L"old default"));
        EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, Base(L"Existing"), L"V", L"old"));
        EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kBase, L"BaseValue", L"old"));
        MakeKey(HKEY_CURRENT_USER, Base(L"Existing\\Foreign"));
        const std::wstring tree = BaseDump();

        EXPECT_EQ(ApplyText(first + Wrap(c.second) + third, TRUE), c.hr);
        EXPECT_EQ(BaseDump(), tree);
    }
}

// ---- the unregister pass ----

TEST_F(ScriptTest, UnregisterRemovesWhatTheScriptOwns) {
    const struct {
        std::wstring registered;  // applied in the register pass first
        std::wstring extra;       // keys added by someone else (one path per line)
        std::wstring unregistered;
        std::wstring tree;  // left afterwards
    } cases[] = {
        // "NoRemove" holds for the rest of its block, not before it.
        {L"A = s a B = s b", L"", L"NoRemove A = s a B = s b", L"A\nA|@=S:a\nB\nB|@=S:b"},
        {L"A = s a B = s b", L"", L"B = s b NoRemove A = s a", L"A\nA|@=S:a"},
        {L"A { B } C", L"", L"NoRemove A { B } C", L"A\nC"},
        // Keys with a default value only go, whatever the register pass did.
        {L"A = s a", L"", L"ForceRemove A = s a", L""},
        {L"A = s a", L"", L"A", L""},
        {L"A = s a", L"", L"Delete A = s a", L""},
        // Keys with subkeys the script does not name stay; named values go.
        {L"A = s a { val V = s v B = s b }", L"A\\Foreign", L"A = s a { val V = s v B = s b }",
         L"A\nA|@=S:a\nA\\Foreign"},
        {L"A { val V = s v val W = s w }", L"", L"NoRemove A { val V = s v }", L"A\nA|W=S:w"},
        {L"A { B { C } }", L"A\\B\\Foreign", L"A { B { C } }", L"A\nA\\B\nA\\B\\Foreign"},
        // A missing key: nothing below it goes, nor its later siblings up to
        // and including the next one with a block.
        {L"S1 S2 { C } S3", L"", L"Missing S1 S2 { C } S3", L"S1\nS2\nS2\\C"},
        {L"S1 S2 { C } S3", L"", L"Missing { X { Y } } S1 S2 { C } S3", L""},
        {L"S1 { C } S2", L"", L"S1 { Missing C } S2", L"S1\nS1\\C"},
        {L"S1 { val V = s v } S2", L"", L"Missing S1 { val V = s v } S2", L"S1\nS1|V=S:v"},
        // A GUID name after an entry with a value is a sibling here too.
        {L"A = s a {5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85} = s g", L"",
         L"A = s a {5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85} = s g", L""},
        // A name that begins with "=" after a block is a key as in the register pass.
        {L"A { B } '=x' = s v C", L"", L"A { B } '=x' = s v C", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.unregistered));
        RegDeleteTreeW(HKEY_CURRENT_USER, kBase);
        ASSERT_EQ(Register(c.registered), S_OK);
        const std::wstring extra = Tree(c.extra);
        for (size_t start = 0; start < extra.size();) {
            const size_t end = extra.find(L'\n', start);
            MakeKey(HKEY_CURRENT_USER, Base(extra.substr(start, end - start)));
            start = end + 1;
        }
        EXPECT_EQ(Unregister(c.unregistered), S_OK);
        EXPECT_EQ(BaseDump(), Tree(c.tree));
    }
}

TEST_F(ScriptTest, UnregisterFaults) {
    const struct {
        std::wstring body;
        HRESULT hr;
    } cases[] = {
        {L"A\\B", DISP_E_EXCEPTION},
        {L"A { val V s v }", DISP_E_EXCEPTION},
        {L"A { val V = s v { B } }", DISP_E_EXCEPTION},
        {L"Delete A { B }", DISP_E_EXCEPTION},
        {L"A { B ", DISP_E_EXCEPTION},
        {Repeat(L"N { ", 100) + Repeat(L"} ", 100), DISP_E_EXCEPTION},
        {L"''", DISP_E_EXCEPTION},
        {L"A { Delete '' }", DISP_E_EXCEPTION},
        {L"NoRemove A { ForceRemove '' = s 'x' }", DISP_E_EXCEPTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body.substr(0, 40)));
        // What the script names is there: a fault found late must still find it all there.
        RegDeleteTreeW(HKEY_CURRENT_USER, kBase);
        ASSERT_EQ(Register(L"A = s a { B } Z"), S_OK);
        const std::wstring tree = BaseDump();
        EXPECT_EQ(Unregister(L"Z A { B } " + c.body), c.hr);
        EXPECT_EQ(BaseDump(), tree);
    }
}

// ---- scripts from resources: the shipped script ----

std::wstring ModulePath(HMODULE hModule) {
    wchar_t szPath[MAX_PATH];
    GetModuleFileNameW(hModule, szPath, MAX_PATH);
    return szPath;
}

// What the shipped script writes, with `module` as the DLL's path.
std::wstring ShippedTree(const std::wstring& module) {
    const std::wstring c = kClsid;
    const std::wstring k = L"CLSID\\" + c;
    return L".dfu\n.dfu|@=S:dfufile\n.dfu\\shellex\n.dfu\\shellex\\{00021500-0000-0000-C000-000000000046}\n"
           L".dfu\\shellex\\{00021500-0000-0000-C000-000000000046}|@=S:" + c + L"\n"
           L"CLSID\nCLSID\\{00000000-1111-2222-3333-444444444444}\n" +
           k + L"\n" + k + L"|@=S:DFUShellExt Class\n" +
           k + L"\\ProgID\n" + k + L"\\ProgID|@=S:Pellarin.DFUShellExt.1\n" +
           k + L"\\VersionIndependentProgID\n" + k + L"\\VersionIndependentProgID|@=S:Pellarin.DFUShellExt\n" +
           k + L"\\Programmable\n" +
           k + L"\\InprocServer32\n" + k + L"\\InprocServer32|@=S:" + module + L"\n" +
           k + L"\\InprocServer32|ThreadingModel=S:Apartment\n" +
           k + L"\\TypeLib\n" + k + L"\\TypeLib|@=S:" + kLibid + L"\n"
           L"Pellarin.DFUShellExt\nPellarin.DFUShellExt|@=S:DFUShellExt Class\n"
           L"Pellarin.DFUShellExt\\CLSID\nPellarin.DFUShellExt\\CLSID|@=S:" + c + L"\n"
           L"Pellarin.DFUShellExt\\CurVer\nPellarin.DFUShellExt\\CurVer|@=S:Pellarin.DFUShellExt.1\n"
           L"Pellarin.DFUShellExt.1\nPellarin.DFUShellExt.1|@=S:DFUShellExt Class\n"
           L"Pellarin.DFUShellExt.1\\CLSID\nPellarin.DFUShellExt.1\\CLSID|@=S:" + c + L"\n"
           L"dfufile\ndfufile\\ShellEx\ndfufile\\ShellEx\\ContextMenuHandlers\n"
           L"dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt\n"
           L"dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt|@=S:" + c;
}

// What unregistration leaves of it.
std::wstring ShippedRemainder() {
    return std::wstring(L".dfu\n.dfu|@=S:dfufile\n.dfu\\shellex\n.dfu\\shellex\\{00021500-0000-0000-C000-000000000046}\n"
                        L".dfu\\shellex\\{00021500-0000-0000-C000-000000000046}|@=S:") +
           kClsid +
           L"\nCLSID\nCLSID\\{00000000-1111-2222-3333-444444444444}\n"
           L"dfufile\ndfufile\\ShellEx\ndfufile\\ShellEx\\ContextMenuHandlers";
}

class ShippedScriptTest : public ScriptTest {
protected:
    void SetUp() override {
        ScriptTest::SetUp();
        ASSERT_TRUE(m_dll.Loaded());
    }
    LoadedDll m_dll{L"script_res.dll", 0};
    const HMODULE m_hModule = m_dll.Handle();
};

TEST_F(ShippedScriptTest, RegistersAndUnregistersExactlyItsKeys) {
    PrivateClassesRoot classesRoot;
    const std::wstring root = PrivateClassesRoot::kPath;
    // The system's class list, with someone else's class in it.
    MakeKey(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-1111-2222-3333-444444444444}");

    ASSERT_EQ(ApplyScriptResource(m_hModule, kShippedScript, TRUE), S_OK);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, root), Tree(ShippedTree(ModulePath(m_hModule))));

    // A second registration makes the class key, Programmable and the menu
    // handler's key new; .dfu's value is replaced.
    const std::wstring k = std::wstring(L"CLSID\\") + kClsid;
    EXPECT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, k, L"Foreign", L"x"));
    MakeKey(HKEY_CLASSES_ROOT, k + L"\\Foreign");
    MakeKey(HKEY_CLASSES_ROOT, k + L"\\Programmable\\Foreign");
    MakeKey(HKEY_CLASSES_ROOT, L"dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt\\Foreign");
    EXPECT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, L".dfu", nullptr, L"otherfile"));
    ASSERT_EQ(ApplyScriptResource(m_hModule, kShippedScript, TRUE), S_OK);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, root), Tree(ShippedTree(ModulePath(m_hModule))));

    ASSERT_EQ(ApplyScriptResource(m_hModule, kShippedScript, FALSE), S_OK);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, root), Tree(ShippedRemainder()));
    // Unregistering again changes nothing.
    ASSERT_EQ(ApplyScriptResource(m_hModule, kShippedScript, FALSE), S_OK);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, root), Tree(ShippedRemainder()));
}

TEST_F(ShippedScriptTest, ModulePathWithApostropheAndSpacesReachesTheRegistryUnchanged) {
    ScratchFolder scratch(L"pellarin-script");
    const std::wstring dir = scratch.Path(L"Pellarin's test dir");
    const std::wstring copy = dir + L"\\script_res copy.dll";
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(L"script_res.dll", copy.c_str(), FALSE));
    LoadedDll copied(copy, 0);
    ASSERT_TRUE(copied.Loaded());
    const HMODULE hCopy = copied.Handle();
    {
        PrivateClassesRoot classesRoot;
        ASSERT_EQ(ApplyScriptResource(hCopy, kShippedScript, TRUE), S_OK);
        ASSERT_TRUE(RegistryKeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + kClsid + L"\\InprocServer32"));
        EXPECT_EQ(ReadRegistryString(HKEY_CLASSES_ROOT, L"CLSID\\" + kClsid + L"\\InprocServer32"), ModulePath(hCopy));
        EXPECT_NE(ModulePath(hCopy).find(L"Pellarin's test dir\\script_res copy.dll"), std::wstring::npos);
        EXPECT_EQ(ApplyScriptResource(hCopy, kShippedScript, FALSE), S_OK);
    }
}

TEST_F(ShippedScriptTest, OnTheRealClassesRoot) {
    const std::wstring k = std::wstring(L"CLSID\\") + kClsid;
    auto exists = [](const std::wstring& path) { return RegistryKeyExists(HKEY_CLASSES_ROOT, path); };
    // A registration that the prefix holds (the demo's) is off for the test and back afterwards.
    SavedRegistration saved;
    const bool bHadDfu = exists(L".dfu"), bHadDfufile = exists(L"dfufile");
    // Another test may have left the class registered in this prefix: its
    // registration is made again at the end.
    const std::wstring priorModule = ReadRegistryString(HKEY_CLASSES_ROOT, k + L"\\InprocServer32");

    ASSERT_EQ(ApplyScriptResource(m_hModule, kShippedScript, TRUE), S_OK);
    EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, k + L"\\InprocServer32"),
              Tree(L"|@=S:" + ModulePath(m_hModule) + L"\n|ThreadingModel=S:Apartment"));
    EXPECT_TRUE(exists(L"Pellarin.DFUShellExt.1\\CLSID"));
    EXPECT_TRUE(exists(L"dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt"));

    ASSERT_EQ(ApplyScriptResource(m_hModule, kShippedScript, FALSE), S_OK);
    for (const wchar_t* gone : {L"Pellarin.DFUShellExt.1", L"Pellarin.DFUShellExt",
                                L"dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt"}) {
        EXPECT_FALSE(exists(gone)) << gone;
    }
    EXPECT_FALSE(exists(k));
    EXPECT_TRUE(exists(L"CLSID"));
    EXPECT_TRUE(exists(L"dfufile\\ShellEx\\ContextMenuHandlers"));
    EXPECT_EQ(Dump(HKEY_CLASSES_ROOT, L".dfu"),
              Tree(std::wstring(L"|@=S:dfufile\nshellex\nshellex\\{00021500-0000-0000-C000-000000000046}\n"
                                L"shellex\\{00021500-0000-0000-C000-000000000046}|@=S:") + kClsid));
    if (!bHadDfu) RegDeleteTreeW(HKEY_CLASSES_ROOT, L".dfu");
    if (!bHadDfufile) RegDeleteTreeW(HKEY_CLASSES_ROOT, L"dfufile");
    if (!priorModule.empty()) {
        std::wstring doubled;
        for (wchar_t c : priorModule) doubled += c == L'\'' ? L"''" : std::wstring(1, c);
        CRegistryScript script;
        script.AddReplacement(L"Module", doubled.c_str());
        EXPECT_EQ(script.ApplyResource(ModulePath(m_hModule).c_str(), kShippedScript, TRUE), S_OK);
    }
}

TEST_F(ShippedScriptTest, ResourceTextAndLoadFailures) {
    const std::wstring path = ModulePath(m_hModule);
    CRegistryScript script;
    // The text stops at the first zero byte; bytes are in the ANSI code page.
    ASSERT_EQ(script.ApplyResource(path.c_str(), 201, TRUE), S_OK);
    wchar_t szCafe[8] = {};
    MultiByteToWideChar(CP_ACP, 0, "caf\xe9", 4, szCafe, 8);
    EXPECT_EQ(BaseDump(), Tree(std::wstring(L"ZeroCut\nZeroCut|@=S:") + szCafe));

    EXPECT_EQ(script.ApplyResource(path.c_str(), 203, TRUE), DISP_E_EXCEPTION);
    EXPECT_EQ(script.ApplyResource(path.c_str(), 999, TRUE), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    const HRESULT hrNoFile = script.ApplyResource(L"C:\\no such dir\\nothing.dll", kShippedScript, TRUE);
    EXPECT_TRUE(FAILED(hrNoFile) && HRESULT_FACILITY(hrNoFile) == FACILITY_WIN32) << std::hex << hrNoFile;
}

// ---- regscript.exe ----

struct ToolRun {
    DWORD dwExitCode;
    std::string output;
};

ToolRun RunTool(const std::wstring& args) {
    ProgramResult r = RunProgram(L"regscript.exe " + args, ErrorStream::WithOutput, L"regscript.exe", INFINITE);
    if (!r.started) ADD_FAILURE() << "regscript.exe did not start: " << GetLastError();
    return {r.exitCode, r.out};
}

TEST_F(ScriptTest, RegscriptToolAppliesFilesBothWays) {
    ScratchFolder scratch(L"pellarin-regscript");
    const std::string wrapped = "HKCU { NoRemove Software { NoRemove PellarinTest { NoRemove T { ";
    const std::wstring utf8 = scratch.Path(L"pellarin utf8.rgs");
    const std::wstring ansi = scratch.Path(L"pellarin ansi.rgs");
    const std::wstring bad = scratch.Path(L"pellarin bad.rgs");
    ASSERT_TRUE(WriteFileBytes(utf8, wrapped + "K = s '%MODULE%' { val U = s 'caf\xC3\xA9' } } } } }\r\n"));
    ASSERT_TRUE(WriteFileBytes(ansi, wrapped + "A = s 'caf\xE9' } } } }"));
    ASSERT_TRUE(WriteFileBytes(bad, wrapped + "K = x 'y' } } } }"));

    ToolRun run = RunTool(L"\"" + utf8 + L"\" /module \"C:\\it's\\x.dll\"");
    EXPECT_EQ(run.dwExitCode, 0u);
    EXPECT_EQ(run.output, "0x00000000\r\n");
    EXPECT_EQ(BaseDump(), Tree(L"K\nK|@=S:C:\\it's\\x.dll\nK|U=S:caf\u00e9"));

    run = RunTool(L"/u \"" + utf8 + L"\"");
    EXPECT_EQ(run.dwExitCode, 0u);
    EXPECT_EQ(BaseDump(), Tree(L""));

    // Without /module: Pellarin.DLL beside the tool. Text that is not UTF-8 is ANSI.
    wchar_t szCafe[8] = {};
    MultiByteToWideChar(CP_ACP, 0, "caf\xe9", 4, szCafe, 8);
    ASSERT_EQ(RunTool(L"\"" + ansi + L"\"").dwExitCode, 0u);
    EXPECT_EQ(BaseDump(), Tree(std::wstring(L"A\nA|@=S:") + szCafe));
    RegDeleteTreeW(HKEY_CURRENT_USER, kBase);
    const std::wstring dll = ProgramFolder() + L"Pellarin.DLL";
    ASSERT_EQ(RunTool(L"\"" + utf8 + L"\"").dwExitCode, 0u);
    EXPECT_EQ(BaseDump(), Tree(L"K\nK|@=S:" + dll + L"\nK|U=S:caf\u00e9"));

    run = RunTool(L"\"" + bad + L"\"");
    EXPECT_EQ(run.dwExitCode, 1u);
    // A sentence on standard error, then the code.
    EXPECT_EQ(run.output.rfind("regscript: the script ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("syntax error"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(run.output.find('\n') + 1), "0x80020009\r\n");
    EXPECT_EQ(RunTool(L"").dwExitCode, 1u);
    EXPECT_EQ(RunTool(L"\"C:\\no such file.rgs\"").dwExitCode, 1u);
}

// ---- what the interpreter refuses, through regscript ----

// Applies body (wrapped) with regscript in the given pass.
ToolRun RunScriptTool(const std::wstring& body, bool bRegister) {
    ScratchFolder scratch(L"pellarin-regscript");
    const std::wstring file = scratch.Path(L"script.rgs");
    const std::wstring text = Wrap(body);
    EXPECT_TRUE(WriteFileBytes(file, std::string(text.begin(), text.end())));
    return RunTool((bRegister ? L"\"" : L"/u \"") + file + L"\"");
}
DWORD RunScript(const std::wstring& body, bool bRegister) { return RunScriptTool(body, bRegister).dwExitCode; }

TEST_F(ScriptTest, AnEmptyKeyNameDeletesNothing) {
    for (const bool bRegister : {true, false}) {
        for (const wchar_t* body : {L"NoRemove ProbeParent { Delete '' }", L"NoRemove ProbeParent { ForceRemove '' }",
                                    L"NoRemove ProbeParent { '' }", L"Delete ''"}) {
            SCOPED_TRACE(testing::PrintToString(std::wstring(body) + (bRegister ? L" (register)" : L" (unregister)")));
            EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, Base(L"ProbeParent"), L"V", L"kept"));
            MakeKey(HKEY_CURRENT_USER, Base(L"ProbeParent\\Child"));
            const std::wstring tree = BaseDump();
            EXPECT_EQ(RunScript(body, bRegister), 1u);
            EXPECT_EQ(BaseDump(), tree);
        }
    }
}

// A tree with a link in it (BarsTree\L, to a key outside the script's tree)
// and a link back up the tree (BarsTree\Up, to T).
class LinkTest : public ScriptTest {
protected:
    static constexpr const wchar_t* kTarget = L"Software\\PellarinLinkTarget";
    void SetUp() override {
        TearDown();
        EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kTarget, L"V", L"target's"));
        EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, std::wstring(kTarget) + L"\\Sub\\Deeper", nullptr, L"deep"));
        MakeKey(HKEY_CURRENT_USER, Base(L"BarsTree\\X"));
        ASSERT_TRUE(MakeCurrentUserLink(Base(L"BarsTree\\L"), kTarget));
        ASSERT_TRUE(MakeCurrentUserLink(Base(L"BarsTree\\Up"), kBase));
        m_target = Dump(HKEY_CURRENT_USER, kTarget);
        ASSERT_EQ(m_target, Tree(L"|V=S:target's\nSub\nSub\\Deeper\nSub\\Deeper|@=S:deep"));
    }
    void TearDown() override {
        // Links first, as links: the system's tree deletion would follow them.
        DeleteTreeKeepingTargets(kTestRoot);
        DeleteTreeKeepingTargets(kTarget);
    }
    std::wstring m_target;
};

TEST_F(LinkTest, ForceRemoveAndDeleteRemoveALinkAsALink) {
    const struct {
        const wchar_t* body;
        std::wstring tree;  // T afterwards, links shown as links
    } cases[] = {
        {L"ForceRemove BarsTree", L"BarsTree\n"},
        {L"Delete BarsTree", L""},
        {L"ForceRemove BarsTree { L = s 'plain now' }", L"BarsTree\nBarsTree\\L\nBarsTree\\L|@=S:plain now\n"},
        {L"NoRemove BarsTree { Delete L }", L"BarsTree\nBarsTree\\X\nBarsTree\\Up=>" + CurrentUserObjectName(kBase) + L"\n"},
        {L"NoRemove BarsTree { ForceRemove Up Delete X }", L"BarsTree\nBarsTree\\L=>" +
             CurrentUserObjectName(kTarget) + L"\nBarsTree\\Up\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.body)));
        SetUp();
        EXPECT_EQ(RunScript(c.body, true), 0u);
        EXPECT_EQ(LinkAwareText(kBase), Tree(c.tree));
        EXPECT_EQ(Dump(HKEY_CURRENT_USER, kTarget), m_target);
    }
}

TEST_F(LinkTest, AnUndoThatCannotPutEverythingBackSaysWhatIsLeft) {
    // The pass reaches T again through BarsTree\\Up and makes BarsTree new
    // from there. When the registry then refuses a key, the way back through
    // the link went with the tree that held it: the undo cannot find where
    // BarsTree was, and must say so rather than make it somewhere else.
    const ToolRun run = RunScriptTool(L"BarsTree { Up { ForceRemove BarsTree } } " + std::wstring(300, L'F'), true);
    EXPECT_EQ(run.dwExitCode, 1u);
    EXPECT_NE(run.output.find("the registry may be left changed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\n  make key again HKCU\\Software\\PellarinTest\\T\\BarsTree\\Up\\BarsTree\r\n"),
              std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\n  remove key HKCU\\Software\\PellarinTest\\T\\BarsTree\\Up\\BarsTree\r\n"),
              std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(run.output.rfind("0x")), "0x800703EB\r\n");
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, kTarget), m_target);
}

TEST_F(LinkTest, UnregisteringNeverRemovesALinkOrWhatItPointsTo) {
    // An empty target, which the unregister pass would take for a key of its own.
    RegDeleteTreeW(HKEY_CURRENT_USER, std::wstring(kTarget).c_str());
    MakeKey(HKEY_CURRENT_USER, kTarget);
    const std::wstring tree = LinkAwareText(kBase);
    EXPECT_EQ(RunScript(L"NoRemove BarsTree { L Delete L ForceRemove L }", false), 0u);
    EXPECT_EQ(LinkAwareText(kBase), tree);
    EXPECT_EQ(Dump(HKEY_CURRENT_USER, kTarget), L"");
}

}  // namespace
