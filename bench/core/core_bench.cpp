// usage: core_bench FILE_256K FILE_64M SMALL_FILE [ROUNDS]
//
// For each of the first two files: GetInfoTip as a ratio to one plain read of
// the same file, both measured in this run in alternating rounds (medians).
// Then class object -> handler -> Load -> GetInfoTip -> release, per second,
// on the small file, where the server's own work weighs most.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <vector>

#include "bench.h"
#include "engine/dfu_file.h"
#include "engine/ostrel.h"
#include "resources/guids.h"

namespace {

using bench::Median;
using bench::Now;

bench::GetClassObjectFunction g_pfnGetClassObject = nullptr;

// One plain read of the whole file in the engine's block size, into a buffer
// that stays committed.
void PlainRead(const wchar_t* path) {
    static std::vector<unsigned char> block(dfu::kReadBlockSize);
    bench::PlainRead(path, block);
}

// The shell's whole round: class object, handler, Load, GetInfoTip, release.
HRESULT TipRound(const wchar_t* path) {
    IClassFactory* pFactory = nullptr;
    HRESULT hr = g_pfnGetClassObject(CLSID_DFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&pFactory));
    if (FAILED(hr)) return hr;
    IPersistFile* pPersist = nullptr;
    hr = pFactory->CreateInstance(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&pPersist));
    pFactory->Release();
    if (FAILED(hr)) return hr;
    IQueryInfo* pInfo = nullptr;
    hr = pPersist->Load(path, STGM_READ);
    if (SUCCEEDED(hr)) hr = pPersist->QueryInterface(IID_IQueryInfo, reinterpret_cast<void**>(&pInfo));
    if (SUCCEEDED(hr)) {
        WCHAR* pTip = nullptr;
        hr = pInfo->GetInfoTip(0, &pTip);
        CoTaskMemFree(pTip);
        pInfo->Release();
    }
    pPersist->Release();
    return hr;
}

// The engine's share of a tip: its validation of the file alone.
void EngineAlone(const wchar_t* path) {
    CString strDescription;
    unsigned int nVendor, nProduct, nRelease;
    Ostrel::IsDFUFileValid(CString(path), strDescription, nVendor, nProduct, nRelease);
}

// GetInfoTip alone on a handler that already has the file.
HRESULT Tip(IQueryInfo* pInfo) {
    WCHAR* pTip = nullptr;
    HRESULT hr = pInfo->GetInfoTip(0, &pTip);
    CoTaskMemFree(pTip);
    return hr;
}

bool RatioRow(const wchar_t* path, const char* label, double goal, int rounds) {
    IClassFactory* pFactory = nullptr;
    IPersistFile* pPersist = nullptr;
    IQueryInfo* pInfo = nullptr;
    if (FAILED(g_pfnGetClassObject(CLSID_DFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&pFactory))) ||
        FAILED(pFactory->CreateInstance(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&pPersist)))) {
        fprintf(stderr, "core_bench: no handler\n");
        return false;
    }
    pFactory->Release();
    pPersist->Load(path, STGM_READ);
    pPersist->QueryInterface(IID_IQueryInfo, reinterpret_cast<void**>(&pInfo));
    // Warm: the file in the cache, code paged in.
    PlainRead(path);
    HRESULT hr = Tip(pInfo);
    if (FAILED(hr)) {
        fprintf(stderr, "core_bench: %s: GetInfoTip failed with 0x%08lX (is the real engine beside the DLL?)\n", label,
                static_cast<unsigned long>(hr));
        pInfo->Release();
        pPersist->Release();
        return false;
    }
    std::vector<double> tips, reads, engine;
    for (int i = 0; i < rounds; ++i) {
        double t0 = Now();
        PlainRead(path);
        double t1 = Now();
        Tip(pInfo);
        double t2 = Now();
        EngineAlone(path);
        double t3 = Now();
        reads.push_back(t1 - t0);
        tips.push_back(t2 - t1);
        engine.push_back(t3 - t2);
    }
    double tip = Median(tips), read = Median(reads);
    printf("core: GetInfoTip, %-8s %6.2f x one plain read (goal %.1f)   [tip %.3f ms, engine alone %.3f ms; "
           "read %.3f ms]\n",
           label, tip / read, goal, tip * 1e3, Median(engine) * 1e3, read * 1e3);
    pInfo->Release();
    pPersist->Release();
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: core_bench FILE_256K FILE_64M SMALL_FILE [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 4 ? _wtoi(argv[4]) : 15;
    if (rounds < 1) rounds = 1;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    g_pfnGetClassObject = bench::LoadHandler();
    if (!g_pfnGetClassObject) {
        fprintf(stderr, "core_bench: cannot load Pellarin.DLL\n");
        return 1;
    }

    bool ok = RatioRow(argv[1], "256 KiB", 2.0, rounds * 4);
    ok = RatioRow(argv[2], "64 MiB", 1.3, rounds) && ok;

    // The whole round, for one second.
    HRESULT hr = TipRound(argv[3]);
    if (FAILED(hr)) {
        fprintf(stderr, "core: round trip failed with 0x%08lX\n", static_cast<unsigned long>(hr));
        return 1;
    }
    long n = 0;
    double start = Now(), elapsed = 0;
    do {
        TipRound(argv[3]);
        ++n;
        elapsed = Now() - start;
    } while (elapsed < 1.0);
    printf("core: class object -> tip -> release   %8.0f per second (1 KiB file)\n", n / elapsed);
    CoUninitialize();
    return ok ? 0 : 1;
}
