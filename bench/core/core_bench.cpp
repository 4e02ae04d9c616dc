// usage: core_bench FILE_256K FILE_64M SMALL_FILE [ROUNDS]
//
// For each of the first two files: GetInfoTip as a ratio to one plain read of
// the same file, both measured in this run in alternating rounds (medians).
// Then, on the small file, where the server's own work weighs most:
// - in fresh shell hosts (core_host.exe): loading Pellarin.DLL, and the first
//   tip (load, class object, tip), each as a ratio to loading Ostrel.dll alone;
// - class object -> handler -> Load -> GetInfoTip -> release, as a ratio to
//   one plain open, read and close of the same file, and per second.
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
HRESULT TipRound(const wchar_t* path) { return bench::TipRound(g_pfnGetClassObject, path); }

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

// One run of core_host.exe beside this program: its time in seconds, or a
// negative number when it failed.
double HostRun(const std::wstring& args) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring host(exe);
    host = host.substr(0, host.find_last_of(L"\\/") + 1) + L"core_host.exe";
    std::wstring line = L"\"" + host + L"\" " + args;
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(host.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code == 0xFFFFFFFF ? -1 : code / 1e6;
}

// Loads into fresh shell hosts, in alternating rounds (medians).
bool HostRows(const wchar_t* smallFile, int rounds) {
    const std::wstring tipArgs = L"tip \"" + std::wstring(smallFile) + L"\"";
    std::vector<double> ostrel, pellarin, tip;
    for (int i = 0; i < rounds; ++i) {
        double o = HostRun(L"ostrel"), p = HostRun(L"pellarin"), t = HostRun(tipArgs);
        if (o < 0 || p < 0 || t < 0) {
            fprintf(stderr, "core_bench: core_host failed (ostrel %g, pellarin %g, tip %g)\n", o, p, t);
            return false;
        }
        ostrel.push_back(o);
        pellarin.push_back(p);
        tip.push_back(t);
    }
    const double o = Median(ostrel), p = Median(pellarin), t = Median(tip);
    printf("core: load into a shell host: Pellarin.DLL %6.2f x Ostrel.dll alone (goal 2.5)   [Pellarin.DLL %.2f ms; "
           "Ostrel.dll %.2f ms]\n",
           p / o, p * 1e3, o * 1e3);
    printf("core: first tip in a shell host  %6.2f x loading Ostrel.dll alone (goal 4.0)   [tip %.2f ms]\n", t / o,
           t * 1e3);
    return true;
}

// The round against one plain open, read and close of the same file, in
// alternating rounds (medians).
// The class object, a handler and their release, without a file.
void HandlerAlone() {
    IClassFactory* pFactory = nullptr;
    if (FAILED(g_pfnGetClassObject(CLSID_DFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)))) return;
    IPersistFile* pPersist = nullptr;
    if (SUCCEEDED(pFactory->CreateInstance(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&pPersist))))
        pPersist->Release();
    pFactory->Release();
}

// The round against one plain open, read and close of the same file, in
// alternating rounds (medians), with where the round's time goes: the
// engine's validation of the file, and the class object and handler alone.
void RoundRow(const wchar_t* path, int rounds) {
    std::vector<double> tipRounds, plain, engine, handler;
    for (int i = 0; i < rounds; ++i) {
        double t0 = Now();
        TipRound(path);
        double t1 = Now();
        PlainRead(path);
        double t2 = Now();
        EngineAlone(path);
        double t3 = Now();
        HandlerAlone();
        double t4 = Now();
        tipRounds.push_back(t1 - t0);
        plain.push_back(t2 - t1);
        engine.push_back(t3 - t2);
        handler.push_back(t4 - t3);
    }
    const double r = Median(tipRounds), p = Median(plain);
    printf("core: class object -> tip -> release %6.2f x one plain open, read and close (goal 1.3)   [round %.1f us; "
           "open, read, close %.1f us; of the round: engine alone %.1f us, class object and handler %.1f us] "
           "(1 KiB file)\n",
           r / p, r * 1e6, p * 1e6, Median(engine) * 1e6, Median(handler) * 1e6);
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

    ok = HostRows(argv[3], rounds) && ok;

    // The whole round.
    HRESULT hr = TipRound(argv[3]);
    if (FAILED(hr)) {
        fprintf(stderr, "core: round trip failed with 0x%08lX\n", static_cast<unsigned long>(hr));
        return 1;
    }
    PlainRead(argv[3]);
    RoundRow(argv[3], rounds * 200);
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
