// The resources that Pellarin.DLL carries for its registration: the type
// library, the registry script and the version resource.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/dll.h"
#include "common/files.h"
#include "common/product.h"

namespace {

// The GUID that the library containing IDispatch must have; the test also checks that library's
// version against 2.0.
const GUID kStdOle = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// FindResourceExW matches the language exactly, so a resource in any other language reads as
// missing.
const WORD kEnglishUK = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_UK);

// Index -1 asks for the library's own documentation, and any other index for the type at that
// position. A null name or help string becomes empty, and a help file counts only when its name is
// non-empty. All three BSTRs are freed afterwards.
std::wstring Doc(ITypeLib* pLib, INT index, std::wstring* pHelpString = nullptr, bool* pHasHelpFile = nullptr) {
    BSTR name = nullptr, help = nullptr, file = nullptr;
    pLib->GetDocumentation(index, &name, &help, nullptr, &file);
    std::wstring out = name ? name : L"";
    if (pHelpString) *pHelpString = help ? help : L"";
    if (pHasHelpFile) *pHasHelpFile = file != nullptr && SysStringLen(file) > 0;
    SysFreeString(name);
    SysFreeString(help);
    SysFreeString(file);
    return out;
}

TEST(TypeLibrary, LoadsFromTheDllWithTheClassFirstAndTheDualInterfaceSecond) {
    ITypeLib* pLib = nullptr;
    ASSERT_EQ(S_OK, LoadTypeLib((ProgramFolder() + L"Pellarin.DLL").c_str(), &pLib));

    TLIBATTR* pAttr = nullptr;
    ASSERT_EQ(S_OK, pLib->GetLibAttr(&pAttr));
    EXPECT_TRUE(IsEqualGUID(LIBID_PELLARINLib, pAttr->guid));
    EXPECT_EQ(1, pAttr->wMajorVerNum);
    EXPECT_EQ(0, pAttr->wMinorVerNum);
    // An lcid of 0 marks a language-neutral library.
    EXPECT_EQ(0u, pAttr->lcid);
    EXPECT_EQ(SYS_WIN32, pAttr->syskind);
    // LIBFLAG_FHASDISKIMAGE is the loader's note that it came from a file.
    EXPECT_EQ(0, pAttr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE);
    pLib->ReleaseTLibAttr(pAttr);
    std::wstring help;
    bool hasHelpFile = true;
    EXPECT_EQ(L"PELLARINLib", Doc(pLib, -1, &help, &hasHelpFile));
    EXPECT_EQ(L"Pellarin 1.0 Type Library", help);
    EXPECT_FALSE(hasHelpFile);
    ASSERT_EQ(2u, pLib->GetTypeInfoCount());

    // First: the creatable class, with the interface as its default.
    ITypeInfo* pClass = nullptr;
    ASSERT_EQ(S_OK, pLib->GetTypeInfo(0, &pClass));
    TYPEATTR* pType = nullptr;
    ASSERT_EQ(S_OK, pClass->GetTypeAttr(&pType));
    EXPECT_EQ(TKIND_COCLASS, pType->typekind);
    EXPECT_TRUE(IsEqualGUID(CLSID_DFUShellExt, pType->guid));
    // The flags must be exactly FCANCREATE; any further flag fails the test.
    EXPECT_EQ(TYPEFLAG_FCANCREATE, pType->wTypeFlags);
    EXPECT_EQ(0, pType->wMajorVerNum);
    EXPECT_EQ(0, pType->wMinorVerNum);
    EXPECT_EQ(1, pType->cImplTypes);
    pClass->ReleaseTypeAttr(pType);
    EXPECT_EQ(L"DFUShellExt", Doc(pLib, 0, &help));
    EXPECT_EQ(L"DFUShellExt Class", help);
    INT implFlags = 0;
    EXPECT_EQ(S_OK, pClass->GetImplTypeFlags(0, &implFlags));
    EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT, implFlags);
    HREFTYPE ref = 0;
    ITypeInfo* pDefault = nullptr;
    ASSERT_EQ(S_OK, pClass->GetRefTypeOfImplType(0, &ref));
    ASSERT_EQ(S_OK, pClass->GetRefTypeInfo(ref, &pDefault));
    ASSERT_EQ(S_OK, pDefault->GetTypeAttr(&pType));
    EXPECT_TRUE(IsEqualGUID(IID_IDFUShellExt, pType->guid));
    pDefault->ReleaseTypeAttr(pType);
    pDefault->Release();
    pClass->Release();

    // Second: the dual interface, IDispatch's seven operations and nothing of its own.
    ITypeInfo* pDispatch = nullptr;
    ASSERT_EQ(S_OK, pLib->GetTypeInfo(1, &pDispatch));
    ASSERT_EQ(S_OK, pDispatch->GetTypeAttr(&pType));
    EXPECT_EQ(TKIND_DISPATCH, pType->typekind);
    EXPECT_TRUE(IsEqualGUID(IID_IDFUShellExt, pType->guid));
    EXPECT_EQ(TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE, pType->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE));
    EXPECT_EQ(0, pType->wMajorVerNum);
    EXPECT_EQ(0, pType->wMinorVerNum);
    // Seven is IUnknown's three methods plus IDispatch's four.
    EXPECT_EQ(7, pType->cFuncs);
    EXPECT_EQ(0, pType->cVars);
    pDispatch->ReleaseTypeAttr(pType);
    EXPECT_EQ(L"IDFUShellExt", Doc(pLib, 1, &help));
    EXPECT_EQ(L"IDFUShellExt Interface", help);

    // Its interface side: usable from automation and derived from stdole2's IDispatch.
    ITypeInfo* pInterface = nullptr;
    // Index -1 on a dual dispinterface gives the matching vtable interface.
    ASSERT_EQ(S_OK, pDispatch->GetRefTypeOfImplType(-1, &ref));
    ASSERT_EQ(S_OK, pDispatch->GetRefTypeInfo(ref, &pInterface));
    ASSERT_EQ(S_OK, pInterface->GetTypeAttr(&pType));
    EXPECT_EQ(TKIND_INTERFACE, pType->typekind);
    EXPECT_EQ(TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION,
              pType->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION));
    EXPECT_EQ(0, pType->cFuncs);
    EXPECT_EQ(1, pType->cImplTypes);
    pInterface->ReleaseTypeAttr(pType);
    ITypeInfo* pBase = nullptr;
    ASSERT_EQ(S_OK, pInterface->GetRefTypeOfImplType(0, &ref));
    ASSERT_EQ(S_OK, pInterface->GetRefTypeInfo(ref, &pBase));
    ASSERT_EQ(S_OK, pBase->GetTypeAttr(&pType));
    EXPECT_TRUE(IsEqualGUID(IID_IDispatch, pType->guid));
    pBase->ReleaseTypeAttr(pType);
    ITypeLib* pStdOle = nullptr;
    UINT index = 0;
    // The base's containing library shows which type library IDispatch was taken from.
    ASSERT_EQ(S_OK, pBase->GetContainingTypeLib(&pStdOle, &index));
    ASSERT_EQ(S_OK, pStdOle->GetLibAttr(&pAttr));
    EXPECT_TRUE(IsEqualGUID(kStdOle, pAttr->guid));
    EXPECT_EQ(2, pAttr->wMajorVerNum);
    EXPECT_EQ(0, pAttr->wMinorVerNum);
    pStdOle->ReleaseTLibAttr(pAttr);
    pStdOle->Release();
    pBase->Release();
    pInterface->Release();
    pDispatch->Release();
    pLib->Release();
}

class ResourcesOfTheDll : public ::testing::Test {
protected:
    // Every test needs the DLL mapped. It is loaded as a data file, so none of its code runs.
    void SetUp() override { ASSERT_TRUE(m_dll.Loaded()); }

    // Returns the resource's raw bytes, or empty when it is absent in UK English. The string is
    // built with SizeofResource's length, so embedded NULs are kept.
    std::string Bytes(const wchar_t* type, const wchar_t* name) {
        const HMODULE h = m_dll.Handle();
        HRSRC r = FindResourceExW(h, type, name, kEnglishUK);
        if (!r) return {};
        const char* p = static_cast<const char*>(LockResource(LoadResource(h, r)));
        return std::string(p, SizeofResource(h, r));
    }

    LoadedDll m_dll{ProgramFolder() + L"Pellarin.DLL", LOAD_LIBRARY_AS_DATAFILE};
};

TEST_F(ResourcesOfTheDll, AreAllInEnglishUnitedKingdom) {
    EXPECT_FALSE(Bytes(L"REGISTRY", MAKEINTRESOURCEW(IDR_DFUSHELLEXT)).empty());
    // Only the first four bytes, the type library's header tag, are compared.
    EXPECT_EQ("MSFT", Bytes(L"TYPELIB", MAKEINTRESOURCEW(IDR_TYPELIB)).substr(0, 4));
    EXPECT_FALSE(Bytes(RT_VERSION, MAKEINTRESOURCEW(IDR_VERSION)).empty());
    // A string lives in block id / 16 + 1 of the string table.
    EXPECT_FALSE(Bytes(RT_STRING, MAKEINTRESOURCEW(IDS_PROJNAME / 16 + 1)).empty());
    wchar_t name[32] = {};
    // Reads at most 31 characters plus a terminator. If the string is missing, the
    // zero-initialised buffer stays empty and the check fails.
    LoadStringW(m_dll.Handle(), IDS_PROJNAME, name, 32);
    EXPECT_STREQ(L"Pellarin", name);
}

TEST_F(ResourcesOfTheDll, RegistryScriptIsTheShippedTextWithoutATerminator) {
    const std::string script = Bytes(L"REGISTRY", MAKEINTRESOURCEW(IDR_DFUSHELLEXT));
    // Prefixing L"" turns the macro's narrow literal into a wide one. The resource must equal the
    // file byte for byte.
    const std::optional<std::string> shipped = ReadFileBytes(L"" PELLARIN_RGS_FILE);
    ASSERT_TRUE(shipped);
    EXPECT_EQ(*shipped, script);
    EXPECT_EQ(std::string::npos, script.find('\0'));
    // The nine characters are HKCR, CRLF, a brace and CRLF, and the last five are CRLF, a brace
    // and CRLF, so the file keeps CRLF line ends.
    EXPECT_EQ("HKCR\r\n{\r\n", script.substr(0, 9));
    EXPECT_EQ("\r\n}\r\n", script.substr(script.size() - 5));
}

// The children of one node of a version resource, each as its key and the
// byte range of the whole node.
struct VersionNode {
    // The node's name, read up to its NUL.
    std::wstring key;
    // Start of the node; the offsets in Children count from here.
    const BYTE* begin;
    // length covers the whole node including its children. valueLength counts WORDs when type is 1
    // (text) and bytes otherwise.
    WORD length, valueLength, type;
    // First byte of the value, after the key padded to a 4-byte boundary.
    const BYTE* value;
};

// The header is three WORDs (6 bytes), followed by the key and then padding to a 4-byte boundary.
// For "VS_VERSION_INFO" (15 characters), 6 + 16 * 2 = 38, which rounds up to 40.
VersionNode ReadNode(const BYTE* p) {
    VersionNode n;
    n.begin = p;
    n.length = reinterpret_cast<const WORD*>(p)[0];
    n.valueLength = reinterpret_cast<const WORD*>(p)[1];
    n.type = reinterpret_cast<const WORD*>(p)[2];
    n.key = reinterpret_cast<const wchar_t*>(p + 6);
    size_t offset = 6 + (n.key.size() + 1) * 2;
    offset = (offset + 3) & ~size_t(3);
    n.value = p + offset;
    return n;
}

// Skips the parent's value, then reads one child after another, each aligned to 4 bytes, until
// offset reaches parent.length. A zero length stops the loop, since offset would otherwise never
// advance. For a "StringFileInfo" node with no value, 6 + 15 * 2 = 36 is already aligned, so its
// first child starts at 36.
std::vector<VersionNode> Children(const VersionNode& parent) {
    size_t valueBytes = parent.type == 1 ? parent.valueLength * 2 : parent.valueLength;
    size_t offset = (parent.value - parent.begin) + valueBytes;
    std::vector<VersionNode> out;
    for (offset = (offset + 3) & ~size_t(3); offset < parent.length; offset = (offset + 3) & ~size_t(3)) {
        VersionNode child = ReadNode(parent.begin + offset);
        if (child.length == 0) break;
        out.push_back(child);
        offset += child.length;
    }
    return out;
}

TEST_F(ResourcesOfTheDll, VersionResourceMarksASelfRegisteringDll) {
    const std::string raw = Bytes(RT_VERSION, MAKEINTRESOURCEW(IDR_VERSION));
    ASSERT_FALSE(raw.empty());
    const VersionNode root = ReadNode(reinterpret_cast<const BYTE*>(raw.data()));
    EXPECT_EQ(L"VS_VERSION_INFO", root.key);
    // A VS_FIXEDFILEINFO is 52 bytes; any other value length means the fixed part is not there as
    // expected.
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), root.valueLength);
    const auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(root.value);
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    EXPECT_EQ(0x00010017u, fixed->dwFileVersionMS);
    EXPECT_EQ(0u, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00010017u, fixed->dwProductVersionMS);
    EXPECT_EQ(0u, fixed->dwProductVersionLS);
    EXPECT_EQ(0x3Fu, fixed->dwFileFlagsMask);
    // Only SPECIALBUILD may be set, which matches the SpecialBuild string checked below.
    EXPECT_EQ(static_cast<DWORD>(VS_FF_SPECIALBUILD), fixed->dwFileFlags);
    EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), fixed->dwFileOS);
    EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);
    EXPECT_EQ(0u, fixed->dwFileSubtype);
    EXPECT_EQ(0u, fixed->dwFileDateMS);
    EXPECT_EQ(0u, fixed->dwFileDateLS);

    std::vector<std::pair<std::wstring, std::wstring>> strings;
    std::vector<WORD> translation;
    // Blocks other than the two named here are ignored.
    for (const VersionNode& block : Children(root)) {
        if (block.key == L"StringFileInfo") {
            const std::vector<VersionNode> tables = Children(block);
            ASSERT_EQ(1u, tables.size());
            // The key is the language and then the code page in hex: 0809 and 04b0 (1200), the
            // same pair that the Translation value must hold.
            EXPECT_EQ(L"080904b0", tables[0].key);
            // A string whose valueLength is zero is taken as empty instead of its value pointer
            // being read.
            for (const VersionNode& s : Children(tables[0]))
                strings.push_back({s.key, s.valueLength ? reinterpret_cast<const wchar_t*>(s.value) : L""});
        } else if (block.key == L"VarFileInfo") {
            for (const VersionNode& var : Children(block)) {
                EXPECT_EQ(L"Translation", var.key);
                const WORD* w = reinterpret_cast<const WORD*>(var.value);
                // Translation is binary, so valueLength counts bytes and is halved to get WORDs: 4
                // bytes give two WORDs.
                translation.assign(w, w + var.valueLength / 2);
            }
        }
    }
    const std::wstring product = L"Marivex Device Firmware Upgrade Shell Extension";
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"FileDescription", product}, {L"FileVersion", L"1.23"},       {L"InternalName", L"Pellarin.DLL"},
        {L"LegalTrademarks", L""},     {L"OLESelfRegister", L""},       {L"OriginalFilename", L"Pellarin.DLL"},
        {L"PrivateBuild", L""},        {L"ProductName", product},       {L"ProductVersion", L"1.23"},
        {L"SpecialBuild", L""},
    };
    // The comparison is ordered, so the strings must appear in exactly this order and no others
    // may exist.
    EXPECT_EQ(expected, strings);
    EXPECT_EQ((std::vector<WORD>{0x0809, 1200}), translation);

    // What installers ask: the system's own reading of the same resource.
    const std::wstring dll = ProgramFolder() + L"Pellarin.DLL";
    DWORD handle = 0;
    std::vector<BYTE> info(GetFileVersionInfoSizeW(dll.c_str(), &handle));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(dll.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
    void* pValue = nullptr;
    UINT cch = 0;
    // Only the lookup's success is checked; the value it returns is not read.
    EXPECT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\080904b0\\OLESelfRegister", &pValue, &cch));
}

}  // namespace
