// usage: core_host ostrel|pellarin|tip [FILE]
//
// A stand-in for a shell host at the moment it first needs Pellarin.DLL: a
// fresh process that has already loaded what every shell host has loaded,
// then does one thing and returns its time in microseconds as its exit code
// (0xFFFFFFFF when it failed). core_bench starts it once per measurement,
// since a DLL loads only once in a process.
//   ostrel    LoadLibrary of the Ostrel.dll beside this program
//   pellarin  LoadLibrary of the Pellarin.DLL beside this program
//   tip       Pellarin.DLL's load, its class object, a handler, Load(FILE)
//             and GetInfoTip: the first tip that a host shows
// It links nothing of the product, so nothing of it is loaded beforehand.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

#include "bench.h"
#include "resources/guids.h"

namespace {

constexpr DWORD kFailed = 0xFFFFFFFF;

// What a shell host (Explorer, a file dialog) has loaded long before any
// extension: the DLLs whose load no extension should have to pay for.
const wchar_t* const kShellHostDlls[] = {L"advapi32.dll", L"user32.dll",  L"gdi32.dll",
                                         L"shlwapi.dll",  L"ole32.dll",   L"oleaut32.dll",
                                         L"shell32.dll",  L"comctl32.dll", L"setupapi.dll"};

std::wstring Beside(const wchar_t* name) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

DWORD Micros(double seconds) { return static_cast<DWORD>(seconds * 1e6 + 0.5); }

// The host's first tip, from nothing of Pellarin's loaded to the text.
bool FirstTip(const std::wstring& dll, const wchar_t* file) {
    HMODULE h = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) return false;
    auto pfn = reinterpret_cast<bench::GetClassObjectFunction>(
        reinterpret_cast<void*>(GetProcAddress(h, "DllGetClassObject")));
    return pfn && SUCCEEDED(bench::TipRound(pfn, file));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return static_cast<int>(kFailed);
    for (const wchar_t* name : kShellHostDlls)
        if (!LoadLibraryW(name)) return static_cast<int>(kFailed);
    // A shell host's thread is in a single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    const std::wstring mode = argv[1];
    bool ok = false;
    const double start = bench::Now();
    if (mode == L"ostrel") {
        ok = LoadLibraryExW(Beside(L"Ostrel.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) != nullptr;
    } else if (mode == L"pellarin") {
        ok = LoadLibraryExW(Beside(L"Pellarin.DLL").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) != nullptr;
    } else if (mode == L"tip" && argc > 2) {
        ok = FirstTip(Beside(L"Pellarin.DLL"), argv[2]);
    }
    const double elapsed = bench::Now() - start;
    return static_cast<int>(ok ? Micros(elapsed) : kFailed);
}
