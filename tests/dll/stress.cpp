// Many shell threads at once against Pellarin.DLL: class objects, standalone
// and aggregated handlers, every interface, tips and menus, while another
// thread toggles LockServer and polls DllCanUnloadNow. At the end the module
// must be unloadable and the process must hold no more handles or private
// memory than after the warm-up.
//
// stress.exe [THREADS ROUNDS]      default 8 threads x 300 rounds
#include <windows.h>
#include <ole2.h>
#include <psapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/dfu_builder.h"
#include "common/dll.h"
#include "common/files.h"
#include "common/product.h"
#include "common/scratch.h"

namespace {

const ServerDll* g_server;
std::wstring g_file;
std::atomic<long> g_failures{0};

void Fail(const char* what, HRESULT hr) {
    if (g_failures.fetch_add(1) < 10) std::fprintf(stderr, "FAIL: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
}

// A plain outer object that aggregates the handler and refuses everything
// but IUnknown itself, so that the handler's own table must answer.
class Outer : public IUnknown {
public:
    IUnknown* inner = nullptr;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    ULONG refs = 1;
};

// A valid DFU file of 4 KiB of firmware, the one every round asks about.
std::wstring MakeDfuFile(const ScratchFolder& folder) {
    dfutest::Bytes firmware(4096);
    for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<std::uint8_t>(i * 7);
    dfutest::Suffix suffix;
    suffix.release = 0x0200;
    suffix.product = 0x2001;
    suffix.vendor = 0x1209;
    const std::wstring path = folder.Path(L"stress.dfu");
    if (!WriteFileBytes(path, dfutest::WithSuffix(firmware, suffix)))
        std::fprintf(stderr, "FAIL: cannot write the DFU file\n");
    return path;
}

template <class T>
void Release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

void UseHandler(IUnknown* unk) {
    const IID* iids[] = {&IID_IDFUShellExt, &IID_IDispatch,  &IID_IShellExtInit,
                         &IID_IContextMenu, &IID_IPersistFile, &IID_IQueryInfo};
    for (const IID* iid : iids) {
        IUnknown* p = nullptr;
        HRESULT hr = unk->QueryInterface(*iid, reinterpret_cast<void**>(&p));
        if (FAILED(hr) || !p) { Fail("QueryInterface", hr); continue; }
        IUnknown* id = nullptr;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id));
        Release(id);
        Release(p);
    }
    IPersistFile* pf = nullptr;
    if (FAILED(unk->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf)))) return;
    HRESULT hr = pf->Load(g_file.c_str(), STGM_READ);
    if (hr != S_OK) Fail("Load", hr);
    Release(pf);
    IQueryInfo* qi = nullptr;
    if (SUCCEEDED(unk->QueryInterface(IID_IQueryInfo, reinterpret_cast<void**>(&qi)))) {
        WCHAR* tip = nullptr;
        hr = qi->GetInfoTip(0, &tip);
        if (hr != S_OK || !tip) Fail("GetInfoTip", hr);
        if (tip) CoTaskMemFree(tip);
        Release(qi);
    }
    IContextMenu* cm = nullptr;
    if (SUCCEEDED(unk->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&cm)))) {
        HMENU menu = CreatePopupMenu();
        hr = cm->QueryContextMenu(menu, 0xFFFFFFFF, 1, 0x7FFF, 0);
        if (FAILED(hr)) Fail("QueryContextMenu", hr);
        DestroyMenu(menu);
        Release(cm);
    }
}

void Round() {
    IClassFactory* cf = nullptr;
    HRESULT hr = g_server->GetClassObject(CLSID_DFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&cf));
    if (hr != S_OK || !cf) { Fail("DllGetClassObject", hr); return; }
    IUnknown* unk = nullptr;
    hr = cf->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unk));
    if (hr != S_OK) Fail("CreateInstance", hr);
    if (unk) {
        UseHandler(unk);
        Release(unk);
    }
    Outer outer;
    hr = cf->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner));
    if (hr != S_OK) Fail("CreateInstance aggregated", hr);
    if (outer.inner) {
        IUnknown* tipIface = nullptr;
        hr = outer.inner->QueryInterface(IID_IQueryInfo, reinterpret_cast<void**>(&tipIface));
        if (hr != S_OK) Fail("aggregated QueryInterface", hr);
        if (tipIface) UseHandler(tipIface);
        Release(tipIface);
        if (outer.refs != 1) Fail("outer references left", static_cast<HRESULT>(outer.refs));
        Release(outer.inner);
    }
    Release(cf);
}

void RunThreads(int threads, int rounds) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([rounds] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            for (int i = 0; i < rounds; ++i) Round();
            CoUninitialize();
        });
    for (auto& t : pool) t.join();
}

// The workers, and beside them a thread that toggles LockServer and polls
// DllCanUnloadNow until they are done.
void RunPhase(int threads, int rounds, long* lockRounds) {
    std::atomic<bool> stop{false};
    std::thread locker([&] {
        IClassFactory* cf = nullptr;
        if (FAILED(g_server->GetClassObject(CLSID_DFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&cf))))
            return;
        while (!stop.load()) {
            cf->LockServer(TRUE);
            if (g_server->CanUnloadNow() != S_FALSE) Fail("DllCanUnloadNow while locked", E_FAIL);
            cf->LockServer(FALSE);
            g_server->CanUnloadNow();
            // Toggle often, but leave the workers the processor now and then.
            if ((++*lockRounds & 63) == 0) Sleep(1);
        }
        cf->Release();
    });
    RunThreads(threads, rounds);
    stop.store(true);
    locker.join();
}

struct Usage {
    DWORD handles = 0;
    SIZE_T privateBytes = 0;
};

// Counts open handles by asking the system about every possible handle value:
// used where GetProcessHandleCount reports nothing (Wine answers 0).
DWORD CountHandlesByProbing() {
    DWORD n = 0, flags = 0;
    for (uintptr_t v = 4; v < 0x10000; v += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
    return n;
}

// Committed private memory, walked region by region: used where the process
// counters report no private usage.
SIZE_T CommittedPrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION mbi;
    for (const char* p = nullptr; VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;
         p = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
        if (mbi.RegionSize == 0) break;
    }
    return total;
}

Usage Measure() {
    Usage u;
    if (!GetProcessHandleCount(GetCurrentProcess(), &u.handles) || u.handles == 0) u.handles = CountHandlesByProbing();
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc))
        u.privateBytes = pmc.PrivateUsage;
    if (u.privateBytes == 0) u.privateBytes = CommittedPrivateBytes();
    return u;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = argc > 2 ? std::atoi(argv[1]) : 8;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
    const ServerDll server(ProgramFolder() + L"Pellarin.DLL");
    if (!server.Loaded()) {
        std::fprintf(stderr, "FAIL: Pellarin.DLL does not load\n");
        return 1;
    }
    g_server = &server;
    const ScratchFolder scratch(L"pellarin-stress");
    g_file = MakeDfuFile(scratch);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    // Warm-up: the same work with the same threads, so that caches, thread
    // pools, heaps and the system's own lazily opened handles settle.
    long lockRounds = 0;
    RunPhase(threads, rounds / 10 + 1, &lockRounds);
    Usage before = Measure();

    lockRounds = 0;
    DWORD start = GetTickCount();
    RunPhase(threads, rounds, &lockRounds);
    DWORD elapsed = GetTickCount() - start;
    Usage after = Measure();

    HRESULT unload = g_server->CanUnloadNow();
    std::printf("%d threads x %d rounds in %lu ms (%.0f rounds/s), %ld lock/unlock rounds\n", threads, rounds,
                static_cast<unsigned long>(elapsed), elapsed ? threads * rounds * 1000.0 / elapsed : 0.0, lockRounds);
    std::printf("handles: %lu after warm-up, %lu at end\n", static_cast<unsigned long>(before.handles),
                static_cast<unsigned long>(after.handles));
    std::printf("private bytes: %zu KiB after warm-up, %zu KiB at end\n", before.privateBytes / 1024,
                after.privateBytes / 1024);
    std::printf("DllCanUnloadNow at end: 0x%08lX\n", static_cast<unsigned long>(unload));

    int status = 0;
    if (g_failures.load() != 0) { std::fprintf(stderr, "FAIL: %ld failed calls\n", g_failures.load()); status = 1; }
    if (unload != S_OK) { std::fprintf(stderr, "FAIL: the module lock count is not back to 0\n"); status = 1; }
    // Thousands of handler lifetimes run between the two figures, so a leak
    // per round shows as thousands of handles; Wine's own libraries now and
    // then keep one more handle open once, which is not ours.
    if (after.handles > before.handles + 2) { std::fprintf(stderr, "FAIL: handle count grew\n"); status = 1; }
    // Heap pages may be committed in chunks; anything beyond that is a leak.
    if (after.privateBytes > before.privateBytes + 1024 * 1024) {
        std::fprintf(stderr, "FAIL: private bytes grew\n");
        status = 1;
    }
    CoUninitialize();
    return status;
}
