// Self-registration of Pellarin.DLL in the test prefix, read back through the
// registry API; the automation interface as clients see it once registered.
// These tests change the prefix's registration: ctest runs them under the
// "pellarin_hkcr" resource lock, and the registration found at the start is put
// back at the end.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <vector>

#include "regtest.h"
#include "base/text.h"
#include "common/dll.h"
#include "common/files.h"
#include "common/scoped_registration.h"

using namespace regtest;

namespace {

// Paths relative to HKEY_CLASSES_ROOT, as the registry calls take them; the snapshots below write
// the same keys with an "HKCR\\" prefix.
const std::wstring kClassKey = L"CLSID\\" + kClsid;
const std::wstring kHandlerKey = L"dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt";

// Registered with gtest during static initialisation, so the starting registration is put back
// after every test of this binary; the pointer itself is not used.
const auto* g_restore = ::testing::AddGlobalTestEnvironment(new RestoreRegistration);

class Registration : public ::testing::Test {
protected:
    // Every test starts from a wiped prefix, so snapshots can be compared for exact equality.
    void SetUp() override { Wipe(); }
};

// What registration writes, for a DLL at the given path. "S:" is a string
// stored with its terminator.
RegistrySnapshot Registered(const std::wstring& dllPath) {
    const std::wstring cls = L"HKCR\\CLSID\\" + kClsid;
    const std::wstring tip = L"HKCR\\.dfu\\shellex\\{00021500-0000-0000-C000-000000000046}";
    // A line with a key alone expects that key to exist, and "key|name=S:data" expects a value,
    // with @ for the default value. Programmable therefore carries no values. The approval entry
    // is keyed "Approved|" instead of by an HKCR path.
    return {
        L"HKCR\\Pellarin.DFUShellExt.1",
        L"HKCR\\Pellarin.DFUShellExt.1|@=S:DFUShellExt Class",
        L"HKCR\\Pellarin.DFUShellExt.1\\CLSID",
        L"HKCR\\Pellarin.DFUShellExt.1\\CLSID|@=S:" + kClsid,
        L"HKCR\\Pellarin.DFUShellExt",
        L"HKCR\\Pellarin.DFUShellExt|@=S:DFUShellExt Class",
        L"HKCR\\Pellarin.DFUShellExt\\CLSID",
        L"HKCR\\Pellarin.DFUShellExt\\CLSID|@=S:" + kClsid,
        L"HKCR\\Pellarin.DFUShellExt\\CurVer",
        L"HKCR\\Pellarin.DFUShellExt\\CurVer|@=S:Pellarin.DFUShellExt.1",
        cls,
        cls + L"|@=S:DFUShellExt Class",
        cls + L"\\ProgID",
        cls + L"\\ProgID|@=S:Pellarin.DFUShellExt.1",
        cls + L"\\VersionIndependentProgID",
        cls + L"\\VersionIndependentProgID|@=S:Pellarin.DFUShellExt",
        cls + L"\\Programmable",
        cls + L"\\InprocServer32",
        cls + L"\\InprocServer32|@=S:" + dllPath,
        cls + L"\\InprocServer32|ThreadingModel=S:Apartment",
        cls + L"\\TypeLib",
        cls + L"\\TypeLib|@=S:" + kLibid,
        L"HKCR\\dfufile",
        L"HKCR\\dfufile\\ShellEx",
        L"HKCR\\dfufile\\ShellEx\\ContextMenuHandlers",
        L"HKCR\\" + kHandlerKey,
        L"HKCR\\" + kHandlerKey + L"|@=S:" + kClsid,
        L"HKCR\\.dfu",
        L"HKCR\\.dfu|@=S:dfufile",
        L"HKCR\\.dfu\\shellex",
        tip,
        tip + L"|@=S:" + kClsid,
        L"Approved|" + kClsid + L"=S:CTxtInfoShlExt extension",
    };
}

// What unregistration leaves of it.
RegistrySnapshot LeftAfterUnregistration() {
    // Only the file-type keys stay, including the .dfu shellex default value that still names the
    // class. The approval value and every class, ProgID and handler key are gone.
    const std::wstring tip = L"HKCR\\.dfu\\shellex\\{00021500-0000-0000-C000-000000000046}";
    return {
        L"HKCR\\dfufile",
        L"HKCR\\dfufile\\ShellEx",
        L"HKCR\\dfufile\\ShellEx\\ContextMenuHandlers",
        L"HKCR\\.dfu",
        L"HKCR\\.dfu|@=S:dfufile",
        L"HKCR\\.dfu\\shellex",
        tip,
        tip + L"|@=S:" + kClsid,
    };
}

// The path under which the type library is registered, whichever system kind key holds it.
std::wstring RegisteredTypeLibPath() {
    const std::wstring key = L"TypeLib\\" + kLibid + L"\\1.0\\0\\";
    std::wstring path = ReadRegistryString(HKEY_CLASSES_ROOT, key + L"win32");
    // ReadRegistryString yields an empty string for a missing value, which is what sends the
    // lookup on to win64.
    return path.empty() ? ReadRegistryString(HKEY_CLASSES_ROOT, key + L"win64") : path;
}

// Strips every trailing backslash or slash, so "C:\dir\" and "C:\dir" compare equal; an empty
// string stays empty.
std::wstring WithoutTrailingSlash(std::wstring dir) {
    while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return dir;
}

TEST_F(Registration, Regsvr32WritesTheScriptsEntriesAndUnregisterLeavesOnlyTheSharedKeys) {
    DllCopy copy;  // a path with spaces and an apostrophe
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(copy.Dll().c_str()));
    // Checked here and again after unregistration, to show that unregistering leaves the CLSID
    // root in place.
    ASSERT_TRUE(RegistryKeyExists(HKEY_CLASSES_ROOT, L"CLSID"));

    // The second argument false registers and true unregisters; 0 is the expected exit code.
    ASSERT_EQ(0u, Regsvr32(copy.Dll(), false));
    // Exact equality: any key or value the script adds or misses fails here.
    EXPECT_EQ(Registered(copy.Dll()), ScriptState());
    // The type library is recorded with the DLL's path and its folder as help directory.
    EXPECT_EQ(copy.Dll(), RegisteredTypeLibPath());
    EXPECT_EQ(WithoutTrailingSlash(copy.Dir()),
              WithoutTrailingSlash(ReadRegistryString(HKEY_CLASSES_ROOT, L"TypeLib\\" + kLibid + L"\\1.0\\HELPDIR")));
    EXPECT_EQ(L"Pellarin 1.0 Type Library", ReadRegistryString(HKEY_CLASSES_ROOT, L"TypeLib\\" + kLibid + L"\\1.0"));
    // The interface key must point back at the library id.
    EXPECT_EQ(kLibid, ReadRegistryString(HKEY_CLASSES_ROOT, L"Interface\\" + kIid + L"\\TypeLib"));

    ASSERT_EQ(0u, Regsvr32(copy.Dll(), true));
    EXPECT_EQ(LeftAfterUnregistration(), ScriptState());
    EXPECT_EQ(RegistrySnapshot(), TypeLibState());
    EXPECT_TRUE(RegistryKeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
}

TEST_F(Registration, RegisteringTwiceGivesTheSameRegistry) {
    const std::wstring dll = ProgramFolder() + L"Pellarin.DLL";
    ASSERT_EQ(0u, Regsvr32(dll, false));
    // Both snapshots are taken after the first run, so the second run is compared with them.
    RegistrySnapshot once = ScriptState(), onceTypeLib = TypeLibState();
    ASSERT_EQ(0u, Regsvr32(dll, false));
    EXPECT_EQ(once, ScriptState());
    EXPECT_EQ(onceTypeLib, TypeLibState());
    // The DLL here is the program folder's, so the expected set is built for that path.
    EXPECT_EQ(Registered(dll), once);
}

TEST_F(Registration, ASecondRegistrationMakesTheForceRemoveKeysNew) {
    const std::wstring dll = ProgramFolder() + L"Pellarin.DLL";
    ASSERT_EQ(0u, Regsvr32(dll, false));
    // Someone adds below the keys; only those marked ForceRemove are made new.
    const std::vector<std::wstring> madeNew = {kClassKey, kClassKey + L"\\Programmable", kHandlerKey};
    const std::vector<std::wstring> reused = {L"Pellarin.DFUShellExt.1", L".dfu\\shellex"};
    for (const auto* set : {&madeNew, &reused}) {
        for (const std::wstring& key : *set) {
            // 4 bytes is L"x" with its terminator, two UTF-16 units. Each key gets a foreign value
            // and a foreign subkey, and the next call creates that subkey.
            ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Added", REG_SZ, L"x", 4));
            ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, (key + L"\\Added").c_str(), nullptr, REG_SZ, L"x", 4));
        }
    }
    ASSERT_EQ(0u, Regsvr32(dll, false));
    for (const std::wstring& key : madeNew) {
        // Names the key in any failure from this iteration.
        SCOPED_TRACE(Utf8(key));
        EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, key + L"\\Added"));
        // ReadRegistryString gives an empty string for a missing value, so this shows the foreign
        // value is gone.
        EXPECT_EQ(L"", ReadRegistryString(HKEY_CLASSES_ROOT, key, L"Added"));
    }
    for (const std::wstring& key : reused) {
        SCOPED_TRACE(Utf8(key));
        EXPECT_TRUE(RegistryKeyExists(HKEY_CLASSES_ROOT, key + L"\\Added"));
        EXPECT_EQ(L"x", ReadRegistryString(HKEY_CLASSES_ROOT, key, L"Added"));
    }
    // The rebuilt keys are filled again: the server path and the Programmable key come back.
    EXPECT_EQ(dll, ReadRegistryString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32"));
    EXPECT_TRUE(RegistryKeyExists(HKEY_CLASSES_ROOT, kClassKey + L"\\Programmable"));
}

TEST_F(Registration, UnregisteringWhatWasNeverRegisteredSucceedsAndWritesNothing) {
    ServerDll dll(ProgramFolder() + L"Pellarin.DLL");
    ASSERT_TRUE(dll.Loaded());
    // S_OK although nothing was registered. Both snapshots stay empty, so unregistration creates
    // nothing along the way.
    EXPECT_EQ(S_OK, dll.Unregister());
    EXPECT_EQ(RegistrySnapshot(), ScriptState());
    EXPECT_EQ(RegistrySnapshot(), TypeLibState());
}

TEST_F(Registration, AMissingApprovalListIsAccessDeniedAndNothingElseIsWritten) {
    ServerDll dll(ProgramFolder() + L"Pellarin.DLL");
    ASSERT_TRUE(dll.Loaded());
    {
        // Takes the shell's approval list away for this scope; it is back after the scope, as the
        // check after the block shows.
        ApprovalListRemoved removed;
        ASSERT_TRUE(removed.Existed());
        // With the list missing, neither the script's entries nor the type library are written.
        EXPECT_EQ(E_ACCESSDENIED, dll.Register());
        // The list is the shell's: it is never created.
        EXPECT_FALSE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kApprovedKey));
        EXPECT_EQ(RegistrySnapshot(), ScriptState());
        EXPECT_EQ(RegistrySnapshot(), TypeLibState());
    }
    EXPECT_TRUE(RegistryKeyExists(HKEY_LOCAL_MACHINE, kApprovedKey));
}

TEST_F(Registration, AFailingClassScriptIsReturnedWithoutTypeLibraryAndTheApprovalStays) {
    // A volatile key may hold only volatile subkeys: the script's
    // Pellarin.DFUShellExt.1\CLSID then cannot be created.
    HKEY hKey = nullptr;
    // A volatile ProgID key makes the registry refuse its lasting CLSID subkey, so the script
    // fails part-way.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Pellarin.DFUShellExt.1", 0,
                                             nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    RegCloseKey(hKey);

    ServerDll dll(ProgramFolder() + L"Pellarin.DLL");
    ASSERT_TRUE(dll.Loaded());
    EXPECT_EQ(DISP_E_EXCEPTION, dll.Register());
    RegistrySnapshot state = ScriptState();
    // The approval value is kept though the script failed; the class key is absent and the type
    // library is not registered.
    EXPECT_EQ(L"S:CTxtInfoShlExt extension", state.Value(L"Approved", kClsid));
    EXPECT_FALSE(RegistryKeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_EQ(RegistrySnapshot(), TypeLibState());
}

// The TYPELIB resource's bytes, as a .tlb file holds them.
std::vector<BYTE> TypeLibBytes(const std::wstring& dllPath) {
    // Loaded as a data file, so its resources are read without running the DLL's code.
    LoadedDll dll(dllPath, LOAD_LIBRARY_AS_DATAFILE);
    const HMODULE h = dll.Handle();
    std::vector<BYTE> bytes;
    // Without a TYPELIB resource the vector stays empty, which the test uses to tell that the
    // rename worked.
    if (HRSRC r = FindResourceW(h, MAKEINTRESOURCEW(IDR_TYPELIB), L"TYPELIB")) {
        const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(h, r)));
        // Copied out because the resource memory belongs to the module, which is unloaded when dll
        // leaves scope.
        bytes.assign(p, p + SizeofResource(h, r));
    }
    return bytes;
}

TEST_F(Registration, WithoutATypeLibraryResourceTheTlbBesideTheDllIsRegistered) {
    DllCopy copy;
    const std::vector<BYTE> tlb = TypeLibBytes(copy.Dll());
    ASSERT_FALSE(tlb.empty());
    // Rename the resource type in the copy's resource directory (same length,
    // so nothing else moves): the DLL then holds no TYPELIB resource.
    {
        // An unreadable file gives an empty string, and the search below then fails its assertion.
        std::string bytes = ReadFileBytes(copy.Dll()).value_or("");
        // "TYPELIB" in UTF-16LE is 7 characters of 2 bytes, 14 bytes in all; the explicit length
        // keeps the embedded zero bytes.
        const std::string name("T\0Y\0P\0E\0L\0I\0B\0", 14);
        const size_t at = bytes.rfind(name);  // the resource section comes last
        ASSERT_NE(std::string::npos, at);
        // Offset 12 is the low byte of the seventh character, B, so the type name becomes TYPELIX
        // at the same length.
        bytes[at + 12] = 'X';
        ASSERT_TRUE(WriteFileBytes(copy.Dll(), bytes));
    }
    ASSERT_TRUE(TypeLibBytes(copy.Dll()).empty());

    const std::wstring tlbPath = copy.Dir() + L"Pellarin.tlb";
    {
        ServerDll dll(copy.Dll());
        ASSERT_TRUE(dll.Loaded());
        // Neither resource nor file: the load's failure, after the script's entries.
        ITypeLib* pNone = nullptr;
        // The expected failure comes from loading the absent .tlb directly, so it is not
        // hard-coded.
        const HRESULT hrLoad = LoadTypeLib(tlbPath.c_str(), &pNone);
        ASSERT_TRUE(FAILED(hrLoad));
        // Register returns the load's result only after the script's entries and the approval are
        // written; these stay, and no type library registration is left.
        EXPECT_EQ(hrLoad, dll.Register());
        EXPECT_EQ(copy.Dll(), ReadRegistryString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32"));
        EXPECT_EQ(L"S:CTxtInfoShlExt extension", ScriptState().Value(L"Approved", kClsid));
        EXPECT_EQ(RegistrySnapshot(), TypeLibState());

        // The bytes taken from the resource earlier, now written as Pellarin.tlb beside the DLL.
        // Registration finds this file and records its path in place of the DLL's.
        ASSERT_TRUE(WriteFileBytes(tlbPath, tlb));
        EXPECT_EQ(S_OK, dll.Register());
        EXPECT_EQ(tlbPath, RegisteredTypeLibPath());
        EXPECT_EQ(WithoutTrailingSlash(copy.Dir()),
                  WithoutTrailingSlash(ReadRegistryString(HKEY_CLASSES_ROOT, L"TypeLib\\" + kLibid + L"\\1.0\\HELPDIR")));

        // Unregistration removes the .tlb's registration as fully as it removes the DLL's.
        EXPECT_EQ(S_OK, dll.Unregister());
        EXPECT_EQ(RegistrySnapshot(), TypeLibState());
    }
}

TEST_F(Registration, CscriptCreatesTheObjectByItsProgId) {
    ASSERT_EQ(0u, Regsvr32(ProgramFolder() + L"Pellarin.DLL", false));
    ScratchFolder scratch(L"pellarin-cscript");
    const std::wstring script = scratch.Path(L"typename.vbs");
    // The script prints the type name of the object it creates by ProgID, a name that comes from
    // the object's type information.
    ASSERT_TRUE(WriteFileBytes(script, "WScript.Echo TypeName(CreateObject(\"Pellarin.DFUShellExt\"))\r\n"));
    std::string output;
    const DWORD code = RunProcess(L"cscript.exe //nologo \"" + script + L"\"", &output);
    EXPECT_EQ(0u, code);
    // Only the first line is compared; with no line break, find returns npos and substr keeps the
    // whole output.
    EXPECT_EQ("IDFUShellExt", output.substr(0, output.find_first_of("\r\n")));
}

// A handler of the loaded DLL, asked for its IDispatch.
IDispatch* CreateDispatch(ServerDll& dll) {
    // ComPtr releases the factory. A failed GetClassObject yields null, and CreateInstance's
    // result is left to the caller's null check.
    ComPtr<IClassFactory> factory;
    if (FAILED(dll.GetClassObject(CLSID_DFUShellExt, IID_IClassFactory, factory.put_void()))) return nullptr;
    IDispatch* pDispatch = nullptr;
    factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&pDispatch));
    return pDispatch;
}

TEST_F(Registration, DispatchAnswersFromTheRegisteredTypeLibraryAndReleasesItOnceAtUnload) {
    ITypeLib* pNotThere = nullptr;
    // The type library must be unregistered at the start, and this load's failure code is the one
    // the dispatch calls below are expected to return.
    const HRESULT hrUnregistered = LoadRegTypeLib(LIBID_PELLARINLib, 1, 0, 0, &pNotThere);
    ASSERT_TRUE(FAILED(hrUnregistered));

    ServerDll dll(ProgramFolder() + L"Pellarin.DLL");
    ASSERT_TRUE(dll.Loaded());
    IDispatch* pDispatch = CreateDispatch(dll);
    ASSERT_NE(nullptr, pDispatch);

    UINT count = 0;
    EXPECT_EQ(S_OK, pDispatch->GetTypeInfoCount(&count));
    // The count is 1 even while the library cannot be loaded.
    EXPECT_EQ(1u, count);
    // Without a registered type library every other call fails with the load's result.
    ITypeInfo* pTypeInfo = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(hrUnregistered, pDispatch->GetTypeInfo(0, 0, &pTypeInfo));
    EXPECT_EQ(nullptr, pTypeInfo);
    // Copied into an array because GetIDsOfNames takes writable name pointers.
    wchar_t name[] = L"Invoke";
    LPOLESTR names[] = {name};
    DISPID dispid = 0;
    EXPECT_EQ(hrUnregistered, pDispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid));
    DISPPARAMS none = {};
    EXPECT_EQ(hrUnregistered, pDispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));

    // Once registered, the next call loads it.
    ASSERT_EQ(S_OK, dll.Register());
    ASSERT_EQ(S_OK, pDispatch->GetTypeInfo(0, 0, &pTypeInfo));
    ASSERT_NE(nullptr, pTypeInfo);
    BSTR typeName = nullptr;
    EXPECT_EQ(S_OK, pTypeInfo->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr));
    EXPECT_STREQ(L"IDFUShellExt", typeName);
    SysFreeString(typeName);
    EXPECT_EQ(S_OK, pDispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid));
    ITypeInfo* pAgain = nullptr;
    EXPECT_EQ(S_OK, pDispatch->GetTypeInfo(7, 0, &pAgain));  // the index is not examined
    // The same cached type info is handed out on each call, with a reference added that the caller
    // releases.
    EXPECT_EQ(pTypeInfo, pAgain);
    if (pAgain) pAgain->Release();
    pDispatch->Release();

    // The holder keeps one reference; unloading gives back exactly that one,
    // though its clean-up was registered after the failed load and the good one.
    const ULONG before = pTypeInfo->AddRef();
    pTypeInfo->Release();
    dll.Unload();
    const ULONG after = pTypeInfo->AddRef();
    pTypeInfo->Release();
    EXPECT_EQ(before - 1, after);
    // Releases the reference GetTypeInfo gave the test.
    pTypeInfo->Release();
}

TEST_F(Registration, DfushellFindsTheHandlersThroughTheRegistry) {
    // Not a DFU file: a handler that is found refuses its tip and adds no menu items.
    const std::wstring shell = L"\"" + ProgramFolder() + L"dfushell.exe\" ";
    // Each command line is shell, then tip or menu, then file. The DLL serves as a file that is
    // not a DFU file.
    const std::wstring file = L" \"" + ProgramFolder() + L"Pellarin.DLL\"";
    // Per command: the expected exit code, and a text the output must contain, without and with
    // registration.
    struct Case {
        const wchar_t* command;
        DWORD unregisteredCode;
        const char* unregisteredSays;
        DWORD registeredCode;
        const char* registeredSays;
    };
    // Once registered, tip exits 1 and prints the handler's failing result in hex, while menu
    // exits 0 and prints a zero result.
    const Case cases[] = {
        {L"tip", 1, "no info-tip handler is registered", 1, "0x80004005"},
        {L"menu", 1, "no context-menu handler is registered", 0, "0x00000000"},
    };
    // The unregistered pass runs first on the wiped prefix; a single registration before the
    // second pass serves both commands.
    for (bool registered : {false, true}) {
        if (registered) {
            ASSERT_EQ(0u, Regsvr32(ProgramFolder() + L"Pellarin.DLL", false));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(Utf8(c.command) + (registered ? " registered" : " unregistered"));
            std::string output;
            const DWORD code = RunProcess(shell + c.command + file, &output);
            EXPECT_EQ(registered ? c.registeredCode : c.unregisteredCode, code) << output;
            EXPECT_NE(std::string::npos, output.find(registered ? c.registeredSays : c.unregisteredSays)) << output;
            if (registered) {
                // The not-registered messages contain "is registered", so its absence shows that
                // the handler was found.
                EXPECT_EQ(std::string::npos, output.find("is registered")) << output;
            }
        }
    }
}

}  // namespace
