// The handler object and its info tip, with the engine double answering for
// the engine (see tests/common/engine_double) and the string table taken from
// the Pellarin.DLL beside this program.
//
// Every call into the handler is made while a foreign module state is current
// whose resources hold none of the handler's strings: a correct tip shows that
// the handler made its own state current, and each helper checks that the
// foreign state is current again afterwards.
#include "classlib/afx.h"
#include "handler/handler.h"
#include "server/factory.h"
#include "server/module.h"
#include "dataobject.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "common/alloc_failure.h"
#include "common/com_test.h"
#include "common/engine_double/engine_double.h"
#include "common/files.h"
#include "common/run_program.h"
#include "common/scoped_registration.h"
#include "common/scratch.h"

namespace {

// ---------------------------------------------------------------------------
// Files

std::wstring g_folder;  // this run's scratch folder, with a trailing backslash

class HandlerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The handler's strings: this module's state reads them from the DLL.
        HMODULE hStrings =
            LoadLibraryExW((ProgramFolder() + L"Pellarin.DLL").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(hStrings, nullptr);
        AfxGetStaticModuleState()->m_hCurrentResourceHandle = hStrings;
        AfxGetStaticModuleState()->m_hCurrentInstanceHandle = hStrings;

        m_scratch = std::make_unique<ScratchFolder>(L"pellarin-handler");
        ASSERT_TRUE(m_scratch->Made());
        g_folder = m_scratch->Path();
    }
    void TearDown() override { m_scratch.reset(); }

private:
    std::unique_ptr<ScratchFolder> m_scratch;
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new HandlerEnvironment);

// A file of the given size (sparse where the file system allows), last
// modified 15 June 2021 12:34:56 UTC.
void MakeFile(const std::wstring& path, LONGLONG size) {
    UniqueHandle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(h);
    LARGE_INTEGER li;
    li.QuadPart = size;
    ASSERT_TRUE(SetFilePointerEx(h.get(), li, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h.get()));
    SYSTEMTIME st = {2021, 6, 2, 15, 12, 34, 56, 0};
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &ft));
}

// A file in the scratch folder with the engine double's answer for it.
std::wstring DfuFile(const std::wstring& name, const std::wstring& answer, LONGLONG size = 900) {
    std::wstring path = g_folder + name;
    MakeFile(path, size);
    EXPECT_TRUE(SetEngineAnswer(path, Utf8(answer)));
    return path;
}

// The runtime's long date-and-time form of the file's last-modification time.
std::wstring LongDate(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return L"?";
    ULARGE_INTEGER u;
    u.LowPart = data.ftLastWriteTime.dwLowDateTime;
    u.HighPart = data.ftLastWriteTime.dwHighDateTime;
    __time64_t t = static_cast<__time64_t>((u.QuadPart - 116444736000000000ULL) / 10000000ULL);
    struct tm local;
    _localtime64_s(&local, &t);
    wchar_t buf[128];
    size_t n = wcsftime(buf, 128, L"%#c", &local);
    return std::wstring(buf, n);
}

std::wstring Replace(std::wstring s, const std::wstring& what, const std::wstring& with) {
    size_t pos = s.find(what);
    if (pos != std::wstring::npos) s.replace(pos, what.size(), with);
    return s;
}

// ---------------------------------------------------------------------------
// The handler

// A module state whose resources are this program's, which has no strings.
AFX_MODULE_STATE g_foreignState = {GetModuleHandleW(nullptr), GetModuleHandleW(nullptr), 0};

struct TipResult {
    HRESULT hr;
    std::wstring text;
    bool isNull;
};

class Handler {
public:
    Handler() {
        HRESULT hr = MakeHandler(nullptr, IID_IUnknown, m_unknown.put_void());
        EXPECT_EQ(hr, S_OK);
        m_unknown->QueryInterface(IID_IPersistFile, m_persist.put_void());
        m_unknown->QueryInterface(IID_IQueryInfo, m_info.put_void());
        m_unknown->QueryInterface(IID_IShellExtInit, m_init.put_void());
    }

    DFUShellExt* Object() const { return static_cast<DFUShellExt*>(reinterpret_cast<IDispatch*>(m_unknown.get())); }
    std::wstring FileName() const { return Object()->FileName().str(); }
    IPersistFile* Persist() const { return m_persist.get(); }
    IQueryInfo* Info() const { return m_info.get(); }
    IShellExtInit* Init() const { return m_init.get(); }

    HRESULT Load(const std::wstring& path) {
        AFX_MAINTAIN_STATE2 foreign(&g_foreignState);
        HRESULT hr = m_persist->Load(path.c_str(), STGM_READ);
        EXPECT_EQ(AfxGetModuleState(), &g_foreignState) << "module state not restored by Load";
        return hr;
    }

    HRESULT Initialize(IDataObject* pData) {
        AFX_MAINTAIN_STATE2 foreign(&g_foreignState);
        HRESULT hr = m_init->Initialize(nullptr, pData, nullptr);
        EXPECT_EQ(AfxGetModuleState(), &g_foreignState) << "module state not restored by Initialize";
        return hr;
    }

    TipResult Tip() {
        AFX_MAINTAIN_STATE2 foreign(&g_foreignState);
        WCHAR* pTip = reinterpret_cast<WCHAR*>(1);
        HRESULT hr = m_info->GetInfoTip(QITIPF_DEFAULT, &pTip);
        EXPECT_EQ(AfxGetModuleState(), &g_foreignState) << "module state not restored by GetInfoTip";
        TipResult r{hr, L"", pTip == nullptr};
        if (pTip && pTip != reinterpret_cast<WCHAR*>(1)) {
            r.text = pTip;
            CoTaskMemFree(pTip);
        }
        return r;
    }

private:
    ComPtr<IUnknown> m_unknown;
    ComPtr<IPersistFile> m_persist;
    ComPtr<IQueryInfo> m_info;
    ComPtr<IShellExtInit> m_init;
};

// ---------------------------------------------------------------------------
// Info tip

const wchar_t kKind[] = L"Device Firmware Upgrade (DFU) file\n";
const wchar_t kKindMarivex[] = L"Device Firmware Upgrade (DFU) file for Halvik Marivex\n";

TEST(InfoTip, ExactTextForEachCombinationOfAnswers) {
    struct Case {
        const wchar_t* file;
        const wchar_t* answer;
        LONGLONG size;
        std::wstring expected;  // {title} and {date} stand for the file's
    };
    const std::wstring block = L"\nFile: \t\t{title}\nSize: \t\t900 bytes\nDate: \t\t{date}";
    const Case cases[] = {
        // The worked example.
        {L"example.dfu", L"valid=1\ndescription=ABC\nvendor=0123\nproduct=4567\nrelease=0089", 900,
         std::wstring(kKindMarivex) + block + L"\nVendor ID: \t0x0123\nProduct ID: \t0x4567\nRelease: \t89\n\nABC"},
        // Nothing but the file block; an empty file shows 0 bytes.
        {L"bare.dfu", L"valid=1", 0,
         std::wstring(kKind) + L"\nFile: \t\t{title}\nSize: \t\t0 bytes\nDate: \t\t{date}"},
        // Each number left out on its own; 0 is shown, only 0xFFFF leaves a line out.
        {L"novendor.dfu", L"valid=1\nvendor=FFFF\nproduct=4567\nrelease=0089", 900,
         std::wstring(kKind) + block + L"\nProduct ID: \t0x4567\nRelease: \t89"},
        {L"noproduct.dfu", L"valid=1\nvendor=0000\nproduct=FFFF\nrelease=0100", 900,
         std::wstring(kKind) + block + L"\nVendor ID: \t0x0000\nRelease: \t100"},
        {L"norelease.dfu", L"valid=1\nvendor=0123\nproduct=0000\nrelease=FFFF", 900,
         std::wstring(kKind) + block + L"\nVendor ID: \t0x0123\nProduct ID: \t0x0000"},
        // Release 0 is plain hex too; a description is text, never a format.
        {L"Ger\u00e4t \u00fcbung.dfu", L"valid=1\nrelease=0000\ndescription=100%s %d \u00dcbung \u20ac", 900,
         std::wstring(kKindMarivex) + block + L"\nRelease: \t0\n\n100%s %d \u00dcbung \u20ac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << Utf8(c.file));
        std::wstring path = DfuFile(c.file, c.answer, c.size);
        Handler h;
        ASSERT_EQ(h.Load(path), S_OK);
        TipResult tip = h.Tip();
        ASSERT_EQ(tip.hr, S_OK);
        std::wstring expected = Replace(Replace(c.expected, L"{title}", c.file), L"{date}", LongDate(path));
        EXPECT_EQ(tip.text, expected);
        // The date is the last-modification time in a long form.
        EXPECT_NE(tip.text.find(L"2021"), std::wstring::npos);
        EXPECT_NE(tip.text.find(L"June"), std::wstring::npos);
    }
}

TEST(InfoTip, FilesOfTwoGibibytesAndMoreShowTheirTrueSize) {
    for (LONGLONG size : {0x80000003LL, 0x100000007LL}) {
        std::wstring path = DfuFile(L"big.dfu", L"valid=1", size);
        Handler h;
        h.Load(path);
        TipResult tip = h.Tip();
        ASSERT_EQ(tip.hr, S_OK);
        EXPECT_NE(tip.text.find(L"\nSize: \t\t" + std::to_wstring(size) + L" bytes\n"), std::wstring::npos)
            << Utf8(tip.text);
        DeleteFileW(path.c_str());
    }
}

TEST(InfoTip, NoTipForFilesThatCannotBeDescribed) {
    const std::wstring good = DfuFile(L"good.dfu", L"valid=1\nvendor=0123");
    struct Case {
        const char* what;
        std::function<std::wstring()> prepare;  // returns the name to load
    };
    HANDLE hWriter = INVALID_HANDLE_VALUE;
    const Case cases[] = {
        {"refused by the engine", [] { return DfuFile(L"refused.dfu", L"valid=0\nvendor=0123"); }},
        {"unknown to the engine", [] {
             std::wstring p = g_folder + L"unknown.dfu";
             MakeFile(p, 10);
             return p;
         }},
        {"vanished after the engine looked", [] {
             std::wstring p = DfuFile(L"vanished.dfu", L"valid=1");
             DeleteFileW(p.c_str());
             return p;
         }},
        {"a folder", [] {
             std::wstring p = g_folder + L"folder.dfu";
             CreateDirectoryW(p.c_str(), nullptr);
             EXPECT_TRUE(SetEngineAnswer(p, "valid=1"));
             return p;
         }},
        {"held open for writing elsewhere", [&] {
             hWriter = CreateFileW(good.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
             return good;
         }},
        {"an empty name", [] { return std::wstring(); }},
    };
    Handler h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(h.Load(c.prepare()), S_OK);
        TipResult tip = h.Tip();
        EXPECT_EQ(tip.hr, E_FAIL);
        EXPECT_TRUE(tip.isNull);
        if (hWriter != INVALID_HANDLE_VALUE) CloseHandle(hWriter);
        hWriter = INVALID_HANDLE_VALUE;
        // The handler still serves a good file afterwards.
        ASSERT_EQ(h.Load(good), S_OK);
        EXPECT_EQ(h.Tip().hr, S_OK);
    }
    // A handler that was never given a file.
    Handler fresh;
    EXPECT_EQ(fresh.Tip().hr, E_FAIL);
}

// One open per tip: the engine judges the file that the handler holds open,
// through its handle (the double answers for the file the handle names, so a
// wrong handle gives no tip), and is asked once.
TEST(InfoTip, TheEngineJudgesTheFileTheHandlerHoldsOpen) {
    ASSERT_TRUE(EngineIsTheDouble());
    const std::wstring path = DfuFile(L"once.dfu", L"valid=1\nvendor=0123");
    Handler h;
    ASSERT_EQ(h.Load(path), S_OK);
    const LONG asked = EngineValidations(), throughHandle = EngineOpenFileReports();
    const TipResult tip = h.Tip();
    ASSERT_EQ(tip.hr, S_OK);
    EXPECT_NE(tip.text.find(L"Vendor ID: \t0x0123"), std::wstring::npos) << Utf8(tip.text);
    EXPECT_EQ(EngineValidations() - asked, 1);
    EXPECT_EQ(EngineOpenFileReports() - throughHandle, 1);
}

// A file whose bytes are elsewhere is neither opened nor handed to the engine:
// opening it would fetch it.
TEST(InfoTip, AnOfflineFileIsNotOpened) {
    const std::wstring path = DfuFile(L"offline.dfu", L"valid=1");
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_OFFLINE) ||
        !(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_OFFLINE))
        GTEST_SKIP() << "the file system here keeps no offline attribute";
    Handler h;
    ASSERT_EQ(h.Load(path), S_OK);
    const LONG asked = EngineValidations();
    const TipResult tip = h.Tip();
    EXPECT_EQ(tip.hr, E_FAIL);
    EXPECT_TRUE(tip.isNull);
    EXPECT_EQ(EngineValidations(), asked);
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(InfoTip, NullResultPointerAndInfoFlags) {
    Handler h;
    h.Load(DfuFile(L"flags.dfu", L"valid=1"));
    EXPECT_EQ(h.Info()->GetInfoTip(0, nullptr), E_POINTER);
    DWORD flags = 0xABCD;
    EXPECT_EQ(h.Info()->GetInfoFlags(&flags), E_NOTIMPL);
    EXPECT_EQ(flags, 0xABCDu);
}

// ---------------------------------------------------------------------------
// IShellExtInit::Initialize and IPersistFile

// Wraps a data object and marks every medium it hands out, to find out
// whether the receiver released it, and whether it was still locked then.
struct MediumCounts {
    int delivered = 0;
    int released = 0;
    int releasedLocked = 0;
};

class MediumRelease final : public IUnknown {
public:
    MediumRelease(HGLOBAL h, MediumCounts* pCounts) : m_h(h), m_pCounts(pCounts) {}
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    STDMETHODIMP_(ULONG) Release() override {
        if (--m_nRefs) return m_nRefs;
        ++m_pCounts->released;
        if (m_h && (GlobalFlags(m_h) & GMEM_LOCKCOUNT)) ++m_pCounts->releasedLocked;
        if (m_h) GlobalFree(m_h);
        delete this;
        return 0;
    }

private:
    ULONG m_nRefs = 1;
    HGLOBAL m_h;
    MediumCounts* m_pCounts;
};

class CountingDataObject final : public IDataObject {
public:
    // asStream: answer with a stream instead of global memory.
    CountingDataObject(IDataObject* pInner, MediumCounts* pCounts, bool asStream)
        : m_pInner(pInner), m_pCounts(pCounts), m_bAsStream(asStream) {}
    ~CountingDataObject() { m_pInner->Release(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDataObject)) return E_NOINTERFACE;
        *ppv = static_cast<IDataObject*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    STDMETHODIMP_(ULONG) Release() override {
        if (--m_nRefs) return m_nRefs;
        delete this;
        return 0;
    }
    STDMETHODIMP GetData(FORMATETC* pFormat, STGMEDIUM* pMedium) override {
        HRESULT hr = m_pInner->GetData(pFormat, pMedium);
        if (FAILED(hr)) return hr;
        ++m_pCounts->delivered;
        if (m_bAsStream) {
            IStream* pStream = SHCreateMemStream(nullptr, 0);
            GlobalFree(pMedium->hGlobal);
            pMedium->tymed = TYMED_ISTREAM;
            pMedium->pstm = pStream;
            pMedium->pUnkForRelease = new MediumRelease(nullptr, m_pCounts);
        } else {
            pMedium->pUnkForRelease = new MediumRelease(pMedium->hGlobal, m_pCounts);
        }
        return hr;
    }
    STDMETHODIMP GetDataHere(FORMATETC* f, STGMEDIUM* m) override { return m_pInner->GetDataHere(f, m); }
    STDMETHODIMP QueryGetData(FORMATETC* f) override { return m_pInner->QueryGetData(f); }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC* a, FORMATETC* b) override {
        return m_pInner->GetCanonicalFormatEtc(a, b);
    }
    STDMETHODIMP SetData(FORMATETC* f, STGMEDIUM* m, BOOL r) override { return m_pInner->SetData(f, m, r); }
    STDMETHODIMP EnumFormatEtc(DWORD d, IEnumFORMATETC** pp) override { return m_pInner->EnumFormatEtc(d, pp); }
    STDMETHODIMP DAdvise(FORMATETC* f, DWORD a, IAdviseSink* s, DWORD* c) override {
        return m_pInner->DAdvise(f, a, s, c);
    }
    STDMETHODIMP DUnadvise(DWORD c) override { return m_pInner->DUnadvise(c); }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** pp) override { return m_pInner->EnumDAdvise(pp); }

private:
    ULONG m_nRefs = 1;
    IDataObject* m_pInner;
    MediumCounts* m_pCounts;
    bool m_bAsStream;
};

IDataObject* CountingDrop(const std::vector<std::wstring>& files, MediumCounts* pCounts, CLIPFORMAT cf = CF_HDROP,
                          bool asStream = false) {
    IDataObject* pInner = nullptr;
    EXPECT_EQ(MakeDropDataObject(files, &pInner, cf), S_OK);
    return new CountingDataObject(pInner, pCounts, asStream);
}

TEST(Initialize, TakesExactlyOneFileFromARealDropList) {
    const std::wstring previous = L"C:\\earlier\\previous.dfu";
    const std::wstring one = g_folder + L"selected.dfu";
    struct Case {
        const char* what;
        std::vector<std::wstring> files;
        CLIPFORMAT cf;
        bool asStream;
        bool noDataObject;
        HRESULT expected;
    };
    const Case cases[] = {
        {"one file", {one}, CF_HDROP, false, false, S_OK},
        {"two files", {one, g_folder + L"other.dfu"}, CF_HDROP, false, false, E_INVALIDARG},
        {"an empty drop list", {}, CF_HDROP, false, false, E_INVALIDARG},
        {"no CF_HDROP offered", {one}, CF_UNICODETEXT, false, false, E_INVALIDARG},
        {"a stream instead of global memory", {one}, CF_HDROP, true, false, E_INVALIDARG},
        {"no data object", {}, CF_HDROP, false, true, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediumCounts counts;
        ComPtr<IDataObject> data;
        if (!c.noDataObject) data.attach(CountingDrop(c.files, &counts, c.cf, c.asStream));
        Handler h;
        h.Load(previous);
        EXPECT_EQ(h.Initialize(data.get()), c.expected);
        EXPECT_EQ(h.FileName(), c.expected == S_OK ? one : previous);
        // Whatever the outcome, the medium went back, unlocked.
        EXPECT_EQ(counts.released, counts.delivered);
        EXPECT_EQ(counts.releasedLocked, 0);
    }
    // A new handler refusing a selection keeps its empty name.
    MediumCounts counts;
    ComPtr<IDataObject> two;
    two.attach(CountingDrop({one, one}, &counts));
    Handler fresh;
    EXPECT_EQ(fresh.Initialize(two.get()), E_INVALIDARG);
    EXPECT_EQ(fresh.FileName(), L"");
}

// A drop buffer holds MAX_PATH characters with the terminator. A longer name
// must be refused, not cut: the cut name may be another file, planted there.
TEST(Initialize, ANameTooLongForTheBufferIsRefusedNotCut) {
    const size_t nameLength = MAX_PATH - 1 - g_folder.size();
    ASSERT_GT(nameLength, 8u);
    ASSERT_LE(nameLength, 255u);
    std::wstring name(nameLength - 4, L'p');
    name += L".dfu";
    // A valid file at the longest name that fits.
    const std::wstring planted = DfuFile(name, L"valid=1\ndescription=planted");
    ASSERT_EQ(planted.size(), static_cast<size_t>(MAX_PATH - 1));
    const std::wstring previous = DfuFile(L"previous.dfu", L"valid=1");
    struct Case {
        std::wstring dropped;
        HRESULT expected;
    } cases[] = {
        {planted, S_OK},  // the longest name that fits is taken whole
        {planted + L"x", E_INVALIDARG},
        {planted + L".old", E_INVALIDARG},
        {planted + L"\\" + std::wstring(60, L'q') + L".dfu", E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dropped.size());
        ComPtr<IDataObject> drop;
        ASSERT_EQ(MakeDropDataObject({c.dropped}, drop.put()), S_OK);
        Handler h;
        h.Load(previous);
        EXPECT_EQ(h.Initialize(drop.get()), c.expected);
        EXPECT_EQ(h.FileName(), c.expected == S_OK ? c.dropped : previous);
        if (c.expected != S_OK) {
            EXPECT_EQ(h.Tip().text.find(L"planted"), std::wstring::npos);
        }
    }
}

TEST(Initialize, TheLaterOfInitializeAndLoadWinsAndTheTipFollows) {
    const std::wstring a = DfuFile(L"first.dfu", L"valid=1\nvendor=000A");
    const std::wstring b = DfuFile(L"second.dfu", L"valid=1\nvendor=000B");
    ComPtr<IDataObject> dropA, dropB;
    ASSERT_EQ(MakeDropDataObject({a}, dropA.put()), S_OK);
    ASSERT_EQ(MakeDropDataObject({b}, dropB.put()), S_OK);

    Handler h;
    EXPECT_EQ(h.Load(a), S_OK);
    EXPECT_EQ(h.Initialize(dropB.get()), S_OK);
    TipResult tip = h.Tip();
    EXPECT_NE(tip.text.find(L"File: \t\tsecond.dfu\n"), std::wstring::npos);
    EXPECT_NE(tip.text.find(L"0x000B"), std::wstring::npos);

    EXPECT_EQ(h.Initialize(dropA.get()), S_OK);
    EXPECT_EQ(h.Load(b), S_OK);
    EXPECT_EQ(h.FileName(), b);
    // Load neither opens nor tests the file.
    EXPECT_EQ(h.Load(g_folder + L"does-not-exist.dfu"), S_OK);
    EXPECT_EQ(h.Tip().hr, E_FAIL);
}

TEST(PersistFile, OperationsOtherThanLoadAreNotImplementedAndWriteNothing) {
    Handler h;
    IPersistFile* p = h.Persist();
    CLSID clsid = IID_IUnknown;
    EXPECT_EQ(p->GetClassID(&clsid), E_NOTIMPL);
    EXPECT_TRUE(IsEqualGUID(clsid, IID_IUnknown));
    EXPECT_EQ(p->IsDirty(), E_NOTIMPL);
    EXPECT_EQ(p->Save(L"C:\\x.dfu", TRUE), E_NOTIMPL);
    EXPECT_EQ(p->SaveCompleted(L"C:\\x.dfu"), E_NOTIMPL);
    LPOLESTR name = reinterpret_cast<LPOLESTR>(8);
    EXPECT_EQ(p->GetCurFile(&name), E_NOTIMPL);
    EXPECT_EQ(name, reinterpret_cast<LPOLESTR>(8));
    EXPECT_EQ(h.FileName(), L"");
}

// ---------------------------------------------------------------------------
// Memory exhaustion: every allocation that an operation makes is failed in
// turn. Each run gives E_OUTOFMEMORY with nothing written and nothing leaked,
// or, once there is no allocation left to fail, the normal result.

// Runs op with its n-th allocation failing, for n = 1, 2, ... until op makes
// no more allocations than that. check(failed, hr) judges each run. Returns
// the number of allocations the operation made.
int FailEachAllocation(const std::function<HRESULT()>& op, const std::function<void(bool, HRESULT)>& check) {
    for (int n = 1; n < 500; ++n) {
        FailNthAllocation(n);
        HRESULT hr = op();
        bool failed = StopFailing();
        check(failed, hr);
        if (!failed) return n - 1;
    }
    ADD_FAILURE() << "the operation never got through";
    return 0;
}

TEST(OutOfMemory, GetInfoTipFailsCleanly) {
    const std::wstring path =
        DfuFile(L"oom.dfu", L"valid=1\ndescription=A description long enough to need memory\nvendor=0123");
    std::wstring expected;
    {
        Handler h;
        h.Load(path);
        expected = h.Tip().text;
    }
    int n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 500);
        long live = LiveAllocations();
        bool failed;
        {
            Handler h;
            h.Load(path);
            WCHAR* pTip = reinterpret_cast<WCHAR*>(1);
            HRESULT hr;
            {
                AFX_MAINTAIN_STATE2 foreign(&g_foreignState);
                FailNthAllocation(n);
                hr = h.Info()->GetInfoTip(0, &pTip);
                failed = StopFailing();
                EXPECT_EQ(AfxGetModuleState(), &g_foreignState);
            }
            if (failed) {
                EXPECT_EQ(hr, E_OUTOFMEMORY);
                EXPECT_EQ(pTip, nullptr);
                // The file was closed on the way out ...
                HANDLE hx =
                    CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                EXPECT_NE(hx, INVALID_HANDLE_VALUE);
                CloseHandle(hx);
                // ... and the handler still works.
                EXPECT_EQ(h.Tip().text, expected);
            } else {
                ASSERT_EQ(hr, S_OK);
                EXPECT_EQ(std::wstring(pTip), expected);
                CoTaskMemFree(pTip);
            }
        }
        EXPECT_EQ(LiveAllocations(), live) << "allocations leaked when allocation " << n << " failed";
        if (!failed) break;
    }
    // The text is built in several steps, each of which was made to fail.
    EXPECT_GT(n, 4);
}

TEST(OutOfMemory, LoadAndInitializeKeepTheOldNameAndCreationGivesNothing) {
    const std::wstring previous = L"C:\\a folder with a long name\\previous firmware.dfu";
    const std::wstring next = g_folder + L"a long file name that needs memory of its own.dfu";
    Handler h;
    h.Load(previous);
    FailEachAllocation([&] { return h.Load(next); },
                       [&](bool failed, HRESULT hr) {
                           EXPECT_EQ(hr, failed ? E_OUTOFMEMORY : S_OK);
                           EXPECT_EQ(h.FileName(), failed ? previous : next);
                       });

    ComPtr<IDataObject> drop;
    ASSERT_EQ(MakeDropDataObject({previous}, drop.put()), S_OK);
    FailEachAllocation([&] { return h.Initialize(drop.get()); },
                       [&](bool failed, HRESULT hr) {
                           EXPECT_EQ(hr, failed ? E_OUTOFMEMORY : S_OK);
                           EXPECT_EQ(h.FileName(), failed ? next : previous);
                       });

    // Creation: no handler, no class object, no lock left behind.
    LONG locks = g_Module.m_nServerLocks;
    IUnknown* pUnk = reinterpret_cast<IUnknown*>(8);
    FailNthAllocation(1);
    EXPECT_EQ(MakeHandler(nullptr, IID_IQueryInfo, reinterpret_cast<void**>(&pUnk)), E_OUTOFMEMORY);
    EXPECT_TRUE(StopFailing());
    EXPECT_EQ(pUnk, nullptr);
    EXPECT_EQ(g_Module.m_nServerLocks, locks);
    pUnk = reinterpret_cast<IUnknown*>(8);
    FailNthAllocation(1);
    EXPECT_EQ(MakeHandlerFactory(MakeHandler, IID_IClassFactory, reinterpret_cast<void**>(&pUnk)), E_OUTOFMEMORY);
    EXPECT_TRUE(StopFailing());
    EXPECT_EQ(pUnk, nullptr);
}

// ---------------------------------------------------------------------------
// dfushell tip, end to end through Pellarin.DLL with the engine double

TEST(DfuShellTip, PrintsTheTipAsUtf8OrTheFailureCode) {
    // dfushell finds the handler through the registry: this folder's copy, bound to the engine double.
    ScopedRegistration registration(ProgramFolder() + L"Pellarin.DLL");
    ASSERT_TRUE(registration.Registered());
    const std::wstring shell = L"\"" + ProgramFolder() + L"dfushell.exe\" tip ";
    const std::wstring path = DfuFile(L"Ger\u00e4t.dfu", L"valid=1\ndescription=ABC\nvendor=0123\nproduct=4567\nrelease=0089");
    ProgramResult ok = RunProgram(shell + L"\"" + path + L"\"");
    EXPECT_EQ(ok.exitCode, 0u) << ok.err << (ok.started ? "" : " not started, error ") << ok.startError;
    std::wstring expected = std::wstring(kKindMarivex) + L"\nFile: \t\tGer\u00e4t.dfu\nSize: \t\t900 bytes\nDate: \t\t" +
                            LongDate(path) +
                            L"\nVendor ID: \t0x0123\nProduct ID: \t0x4567\nRelease: \t89\n\nABC\n";
    EXPECT_EQ(ok.out, Utf8(expected));
    EXPECT_EQ(ok.err, "");

    ProgramResult refused = RunProgram(shell + L"\"" + DfuFile(L"bad.dfu", L"valid=0") + L"\"");
    EXPECT_EQ(refused.exitCode, 1u);
    EXPECT_EQ(refused.out, "");
    // Why, in a sentence, then the code.
    EXPECT_EQ(refused.err.rfind("dfushell: no info tip for ", 0), 0u) << refused.err;
    EXPECT_EQ(refused.err.substr(refused.err.find('\n') + 1), "0x80004005\n");
}

}  // namespace
