// The engine never stands in another program's way: while it reads a file,
// others may open it for writing, rename it, delete it, grow or shrink it.
// It judges the bytes that are there at that moment, without crashing or
// hanging. And the handler keeps its own deny-write opens: the tip of a file
// held for writing elsewhere fails, its menu's help texts name the full path.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/own.h"
#include "base/text.h"
#include "common/dfu_builder.h"
#include "common/dll.h"
#include "common/files.h"
#include "common/product.h"
#include "common/scratch.h"
#include "common/wait.h"
#include "engine/ostrel.h"

namespace {

using dfutest::Bytes;

// A plain DFU file of n bytes of firmware.
Bytes PlainDfu(std::size_t n, std::uint32_t seed = 1) { return dfutest::WithSuffix(dfutest::Pattern(n, seed)); }

bool WriteAt(HANDLE h, LONGLONG at, const Bytes& bytes) {
    LARGE_INTEGER pos;
    pos.QuadPart = at;
    DWORD n = 0;
    return SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) &&
           WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
}

bool Valid(const std::wstring& path) {
    CString strDescription;
    return Ostrel::IsDFUFileValid(CString(path.c_str()), strDescription);
}

class Sharing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Made()); }
    std::wstring Path(const wchar_t* name) const { return m_folder.Path(name); }

    ScratchFolder m_folder{L"ostrel-sharing"};
};

// Another program opens the file for writing, renames it and deletes it while
// the engine reads it, again and again: none of that is ever refused. Only
// attempts made while a validation was under way count, and there must be
// enough of them for the test to mean something.
TEST_F(Sharing, OthersAreNeverRefusedWhileTheEngineReads) {
    const std::wstring path = Path(L"busy.dfu"), moved = Path(L"busy-moved.dfu");
    const Bytes file = PlainDfu(16u << 20);
    ASSERT_TRUE(WriteFileBytes(path, file));

    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::atomic<long> validations{0};
    std::thread engine([&] {
        while (!stop.load()) {
            inside.store(1);
            Valid(path);
            inside.store(0);
            validations.fetch_add(1);
        }
    });

    int overlapping = 0, refused = 0;
    DWORD lastError = 0;
    const Deadline deadline(20000);
    while (overlapping < 40 && !deadline.Passed()) {
        if (!inside.load()) {
            YieldProcessor();
            continue;
        }
        // A build writing its output lets readers in but no other writer.
        UniqueHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        const bool opened = static_cast<bool>(writer);
        if (!opened) lastError = GetLastError();
        writer.reset();
        const bool renamed = MoveFileExW(path.c_str(), moved.c_str(), 0) && MoveFileExW(moved.c_str(), path.c_str(), 0);
        if (!renamed) lastError = GetLastError();
        if (inside.load()) {  // still under way: the attempts overlapped a read
            ++overlapping;
            if (!opened || !renamed) ++refused;
        }
    }
    // Deleting is allowed too; the engine then finds nothing, or what it still had open.
    while (!inside.load()) YieldProcessor();
    const bool deleted = DeleteFileW(path.c_str()) != FALSE;
    stop.store(true);
    engine.join();

    EXPECT_GE(overlapping, 40) << "too few attempts overlapped a validation to tell (" << validations.load() << " validations)";
    EXPECT_EQ(refused, 0) << "refused with error " << lastError;
    EXPECT_TRUE(deleted) << GetLastError();
    EXPECT_FALSE(Valid(path)) << "deleted";
}

// A writer that rewrites, grows and truncates the file while the engine reads
// it: every answer comes back (no crash, no hang), and once the writer is done
// the file is judged on what it then holds.
TEST_F(Sharing, AFileChangingWhileReadIsJudgedOnTheBytesItHas) {
    const std::wstring path = Path(L"changing.dfu");
    const Bytes good = PlainDfu(3u << 20, 2), other = PlainDfu((5u << 20) + 3, 3);
    ASSERT_TRUE(WriteFileBytes(path, good));

    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::thread engine([&] {
        while (!stop.load()) {
            Valid(path);
            answers.fetch_add(1);
        }
    });
    {
        UniqueHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(writer);
        for (int round = 0; round < 60; ++round) {
            const Bytes& bytes = round % 2 ? other : good;
            LARGE_INTEGER end;
            end.QuadPart = static_cast<LONGLONG>(round % 3 == 0 ? bytes.size() / 3 : bytes.size());
            ASSERT_TRUE(WriteAt(writer.get(), 0, bytes));
            ASSERT_TRUE(SetFilePointerEx(writer.get(), end, nullptr, FILE_BEGIN));
            ASSERT_TRUE(SetEndOfFile(writer.get())) << GetLastError();
        }
        stop.store(true);
    }
    engine.join();
    EXPECT_GT(answers.load(), 0);

    ASSERT_TRUE(WriteFileBytes(path, other));
    EXPECT_TRUE(Valid(path));
    Bytes cut(other.begin(), other.end() - 1);
    ASSERT_TRUE(WriteFileBytes(path, cut));
    EXPECT_FALSE(Valid(path));
}

// Counts, while it lives, the calls that the given modules make to CreateFileW
// for paths that end in one name, and all their calls to ReadFile: their
// import-table entries point at counters that pass each call on.
class FileCallCounter {
public:
    FileCallCounter(const std::wstring& name, std::initializer_list<HMODULE> modules) {
        s_name = name;
        s_opens = 0;
        s_reads = 0;
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        s_pfnCreateFile = reinterpret_cast<CreateFileFunction>(GetProcAddress(kernel, "CreateFileW"));
        s_pfnReadFile = reinterpret_cast<ReadFileFunction>(GetProcAddress(kernel, "ReadFile"));
        bool bReads = false;
        for (HMODULE module : modules) {
            m_bPatched = Patch(module, reinterpret_cast<void*>(s_pfnCreateFile),
                               reinterpret_cast<void*>(&CountingCreateFile)) &&
                         m_bPatched;
            bReads = Patch(module, reinterpret_cast<void*>(s_pfnReadFile), reinterpret_cast<void*>(&CountingReadFile)) ||
                     bReads;
        }
        m_bPatched = m_bPatched && bReads;
    }
    ~FileCallCounter() {
        for (const auto& [pSlot, pReal] : m_patched) Write(pSlot, pReal);
    }
    FileCallCounter(const FileCallCounter&) = delete;
    FileCallCounter& operator=(const FileCallCounter&) = delete;

    // Whether every module's CreateFileW, and some module's ReadFile, was redirected.
    bool Patched() const { return m_bPatched; }
    void Reset() {
        s_opens = 0;
        s_reads = 0;
    }
    LONG Opens() const { return s_opens; }
    LONG Reads() const { return s_reads; }

private:
    using CreateFileFunction = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    using ReadFileFunction = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

    static HANDLE WINAPI CountingCreateFile(LPCWSTR pszName, DWORD dwAccess, DWORD dwShare,
                                            LPSECURITY_ATTRIBUTES pSecurity, DWORD dwDisposition, DWORD dwFlags,
                                            HANDLE hTemplate) {
        const std::wstring name = pszName ? pszName : L"";
        if (name.size() >= s_name.size() && _wcsicmp(name.c_str() + name.size() - s_name.size(), s_name.c_str()) == 0)
            InterlockedIncrement(&s_opens);
        return s_pfnCreateFile(pszName, dwAccess, dwShare, pSecurity, dwDisposition, dwFlags, hTemplate);
    }
    static BOOL WINAPI CountingReadFile(HANDLE h, LPVOID p, DWORD n, LPDWORD pRead, LPOVERLAPPED pAt) {
        InterlockedIncrement(&s_reads);
        return s_pfnReadFile(h, p, n, pRead, pAt);
    }

    static void Write(void** pSlot, void* pValue) {
        DWORD dwOld = 0;
        VirtualProtect(pSlot, sizeof *pSlot, PAGE_READWRITE, &dwOld);
        *pSlot = pValue;
        VirtualProtect(pSlot, sizeof *pSlot, dwOld, &dwOld);
    }
    // Points the module's import entries for pReal at pCounting.
    bool Patch(HMODULE module, void* pReal, void* pCounting) {
        if (!module || !pReal) return false;
        auto* base = reinterpret_cast<BYTE*>(module);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
            base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        bool bFound = false;
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             imports.Size && d->Name; ++d) {
            for (auto* t = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk); t->u1.Function; ++t) {
                auto** pSlot = reinterpret_cast<void**>(&t->u1.Function);
                if (*pSlot != pReal) continue;
                m_patched.emplace_back(pSlot, pReal);
                Write(pSlot, pCounting);
                bFound = true;
            }
        }
        return bFound;
    }

    static inline std::wstring s_name;
    static inline LONG volatile s_opens = 0;
    static inline LONG volatile s_reads = 0;
    static inline CreateFileFunction s_pfnCreateFile = nullptr;
    static inline ReadFileFunction s_pfnReadFile = nullptr;
    std::vector<std::pair<void**, void*>> m_patched;
    bool m_bPatched = true;
};

// The engine reads along with a writer; the handler, which opens the file
// denying write access, does not: the tip fails and the help texts name the
// full path. Pellarin.DLL and the real Ostrel.dll and Quenwick.exe are the
// ones beside this program.
class HandlerWithRealEngine : public Sharing {
protected:
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        s_pServer = new ServerDll(ProgramFolder() + L"Pellarin.DLL");
    }
    static void TearDownTestSuite() {
        delete s_pServer;
        s_pServer = nullptr;
        CoUninitialize();
    }
    void SetUp() override {
        Sharing::SetUp();
        ASSERT_TRUE(s_pServer->Loaded()) << "Pellarin.DLL does not load";
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(s_pServer->GetClassObject(CLSID_DFUShellExt, IID_IClassFactory, factory.put_void()), S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersistFile, m_persist.put_void()), S_OK);
        ASSERT_EQ(m_persist.query(IID_IQueryInfo, m_info), S_OK);
        ASSERT_EQ(m_persist.query(IID_IContextMenu, m_menu), S_OK);
    }

    HRESULT Tip(const std::wstring& path, std::wstring& tip) {
        tip.clear();
        HRESULT hr = m_persist->Load(path.c_str(), STGM_READ);
        if (FAILED(hr)) return hr;
        WCHAR* pTip = reinterpret_cast<WCHAR*>(1);
        hr = m_info->GetInfoTip(0, &pTip);
        if (pTip) tip = pTip;
        CoTaskMemFree(pTip);
        return hr;
    }

    // The plain item's help text, or empty when the menu has no item.
    std::wstring PlainHelpText(const std::wstring& path) {
        if (FAILED(m_persist->Load(path.c_str(), STGM_READ))) return L"?";
        UniqueAny<HMENU, DestroyMenu, IsMenuHandle> menu(CreatePopupMenu());
        HRESULT hr = m_menu->QueryContextMenu(menu.get(), 0, 1, 0x7FFF, CMF_NORMAL);
        if (FAILED(hr) || HRESULT_CODE(hr) == 0) return L"";
        wchar_t text[1024] = {};
        if (m_menu->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<LPSTR>(text), 1024) != S_OK)
            return L"?";
        return text;
    }
    static bool IsMenuHandle(HMENU h) { return h != nullptr; }

    static ServerDll* s_pServer;
    ComPtr<IPersistFile> m_persist;
    ComPtr<IQueryInfo> m_info;
    ComPtr<IContextMenu> m_menu;
};
ServerDll* HandlerWithRealEngine::s_pServer = nullptr;

TEST_F(HandlerWithRealEngine, FileHeldForWritingElsewhere) {
    const std::wstring path = Path(L"held.dfu");
    ASSERT_TRUE(WriteFileBytes(path, PlainDfu(3000)));
    const std::wstring byTitle = L"Download 'held.dfu' using the Marivex Device Firmware Upgrade Wizard";
    const std::wstring byPath = L"Download '" + path + L"' using the Marivex Device Firmware Upgrade Wizard";

    std::wstring tip;
    ASSERT_EQ(Tip(path, tip), S_OK) << "nobody holds the file yet";
    EXPECT_NE(tip.find(L"File: \t\theld.dfu\n"), std::wstring::npos) << "tip: " << Utf8(tip);
    EXPECT_EQ(PlainHelpText(path), byTitle);

    // Writers that let readers in, as a build writing its output does.
    for (DWORD share : {DWORD(FILE_SHARE_READ), DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)}) {
        UniqueHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(writer);
        EXPECT_TRUE(Valid(path)) << "the engine reads along with the writer (share " << share << ")";
        EXPECT_EQ(Tip(path, tip), E_FAIL) << "share " << share;
        EXPECT_TRUE(tip.empty());
        EXPECT_EQ(PlainHelpText(path), byPath) << "share " << share;
    }
    EXPECT_EQ(Tip(path, tip), S_OK) << "the writer is gone";
    EXPECT_EQ(PlainHelpText(path), byTitle);
}

// A tip opens the file once: the handler opens it, and the engine judges that
// open file. Every CreateFileW and ReadFile of Pellarin.DLL and Ostrel.dll is
// counted. A file above 256 MiB is opened once too, and never read.
TEST_F(HandlerWithRealEngine, ATipOpensTheFileOnce) {
    const std::wstring path = Path(L"once.dfu");
    ASSERT_TRUE(WriteFileBytes(path, PlainDfu(1000)));
    const std::wstring huge = Path(L"huge-once.dfu");
    const bool bHuge = WriteSparseFile(huge, 256ull << 20, Bytes(16, 0));
    std::wstring tip;
    FileCallCounter counter(L"once.dfu", {GetModuleHandleW(L"Pellarin.DLL"), GetModuleHandleW(L"Ostrel.dll")});
    ASSERT_TRUE(counter.Patched()) << "CreateFileW or ReadFile is not in the import tables";

    ASSERT_EQ(Tip(path, tip), S_OK);
    EXPECT_EQ(counter.Opens(), 1) << "the tip opens the file more than once";
    EXPECT_GE(counter.Reads(), 1);

    if (!bHuge) GTEST_SKIP() << "no cheap sparse file here";
    counter.Reset();
    EXPECT_EQ(Tip(huge, tip), E_FAIL);
    EXPECT_EQ(counter.Opens(), 1);
    EXPECT_EQ(counter.Reads(), 0) << "a file above 256 MiB was read";
}

}  // namespace
