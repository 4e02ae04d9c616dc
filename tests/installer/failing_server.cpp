// A stand-in for Pellarin.DLL in the installer's tests: a server whose
// registration fails half-way. DllRegisterServer makes the class name this
// DLL (as a registration that fails after the class's keys leaves them),
// then fails. With PELLARIN_TEST_HOLD set to a file name, it first opens that
// file of its own folder without write or delete sharing and keeps it open
// until the process ends: what a program that takes a file meanwhile does,
// so that the installer cannot put that file back.
#include <windows.h>
#include <olectl.h>

#include <string>

#include "base/own.h"
#include "guids.h"

namespace {

std::wstring OwnPath() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnPath), &self);
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(self, path, MAX_PATH);
    return path;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT __stdcall DllRegisterServer() {
    const std::wstring path = OwnPath();
    wchar_t name[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"PELLARIN_TEST_HOLD", name, MAX_PATH) > 0) {
        const std::wstring held = path.substr(0, path.find_last_of(L'\\') + 1) + name;
        // Left open on purpose: the handle is the program that holds the file.
        CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    const std::wstring key = std::wstring(L"CLSID\\") + kClsidText + L"\\InprocServer32";
    UniqueHKey server;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, server.put(), nullptr) ==
        ERROR_SUCCESS) {
        RegSetValueExW(server.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    }
    return SELFREG_E_CLASS;
}

// Never called by the tests (the class is always registered before).
extern "C" __declspec(dllexport) HRESULT __stdcall DllUnregisterServer() { return S_OK; }
