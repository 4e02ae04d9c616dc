// What the benchmark programs share: a clock, the median of a set of timings,
// the plain read that serves as their baseline, and the handler's class object
// from the Pellarin.DLL beside the program.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "resources/guids.h"

namespace bench {

// Seconds on the performance counter.
inline double Now() {
    static const LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

// The middle timing; of an even number, the upper of the two middle ones.
inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One plain read of the whole file, opened as the engine opens it and read in
// blocks of block.size(). False if the file does not open or is empty.
inline bool PlainRead(const wchar_t* path, std::vector<unsigned char>& block) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    unsigned long long total = 0;
    while (ReadFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr) && n) total += n;
    CloseHandle(h);
    return total > 0;
}

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// DllGetClassObject of the Pellarin.DLL beside this program, loaded as the
// shell loads it, so that it binds to the engine beside it; null if it does not load.
// The DLL stays loaded for the rest of the run.
inline GetClassObjectFunction LoadHandler() {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dll(exe);
    dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"Pellarin.DLL";
    HMODULE hDll = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return hDll ? reinterpret_cast<GetClassObjectFunction>(
                      reinterpret_cast<void*>(GetProcAddress(hDll, "DllGetClassObject")))
                : nullptr;
}

// The shell's whole round through a class object: handler, Load, GetInfoTip,
// release.
inline HRESULT TipRound(GetClassObjectFunction pfnGetClassObject, const wchar_t* path) {
    IClassFactory* pFactory = nullptr;
    HRESULT hr = pfnGetClassObject(CLSID_DFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&pFactory));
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

}  // namespace bench
