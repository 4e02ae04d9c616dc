// reg_read REQUEST...
//
// Reads many registry values in one process (each Wine process costs time):
// for each REQUEST one line on standard output, in UTF-8.
//   "ROOT\KEY|NAME"  the value NAME of the key ("ROOT\KEY|" its default value):
//                    a string as it is, a DWORD in decimal, a multi-string
//                    with its strings joined by the two characters \0;
//                    "<none>" when the key or the value is missing
//   "ROOT\KEY"       "<key>" when the key is there, else "<none>"
// ROOT is HKCR, HKCU, HKLM or HKU.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/own.h"
#include "base/text.h"

namespace {

HKEY RootKey(const std::wstring& name) {
    if (name == L"HKCR") return HKEY_CLASSES_ROOT;
    if (name == L"HKCU") return HKEY_CURRENT_USER;
    if (name == L"HKLM") return HKEY_LOCAL_MACHINE;
    if (name == L"HKU") return HKEY_USERS;
    return nullptr;
}

std::wstring Read(const std::wstring& request) {
    const size_t bar = request.find(L'|');
    const std::wstring path = request.substr(0, bar);
    const size_t slash = path.find(L'\\');
    const HKEY hRoot = RootKey(path.substr(0, slash));
    if (!hRoot) return L"<bad root>";
    UniqueHKey key;
    const std::wstring sub = slash == std::wstring::npos ? L"" : path.substr(slash + 1);
    if (RegOpenKeyExW(hRoot, sub.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return L"<none>";
    if (bar == std::wstring::npos) return L"<key>";

    const std::wstring name = request.substr(bar + 1);
    DWORD dwType = 0, cb = 0;
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &dwType, nullptr, &cb) != ERROR_SUCCESS) return L"<none>";
    std::vector<BYTE> data(cb + sizeof(wchar_t) * 2, 0);
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &dwType, data.data(), &cb) != ERROR_SUCCESS)
        return L"<none>";
    if (dwType == REG_DWORD && cb == sizeof(DWORD)) return std::to_wstring(*reinterpret_cast<DWORD*>(data.data()));
    if (dwType != REG_SZ && dwType != REG_EXPAND_SZ && dwType != REG_MULTI_SZ) return L"<type " + std::to_wstring(dwType) + L">";
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), cb / sizeof(wchar_t));
    while (!text.empty() && text.back() == 0) text.pop_back();
    std::wstring out;
    for (wchar_t c : text) out += c ? std::wstring(1, c) : std::wstring(L"\\0");
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        std::fputs(Utf8(Read(argv[i]) + L"\n").c_str(), stdout);
    }
    return 0;
}
