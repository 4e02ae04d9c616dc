// A stand-in for the firmware engine, for tests that must control its answers.
//
// IsDFUFileValid answers from a file beside the one asked about, named like
// it with ".engine" added; without that file the answer is false. Its lines
// (UTF-8):
//     valid=1            (0 or absent: the file is refused)
//     description=ABC
//     vendor=0123        (hexadecimal; absent: FFFF)
//     product=4567
//     release=0089
// Port and device names come from the environment variables
// OSTREL_DOUBLE_PORTS and OSTREL_DOUBLE_DEVICES, separated by '|'.
#include "engine/ostrel.h"

#include <string>

namespace {

LONG volatile g_nInitCalls = 0;

std::wstring FromUtf8(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

bool ReadAnswer(const CString& strPath, CString& strDescription, unsigned int& nVendor, unsigned int& nProduct,
                unsigned int& nRelease) {
    nVendor = nProduct = nRelease = 0xFFFF;
    if (strPath.IsEmpty()) return false;
    std::wstring answerPath = strPath.str() + L".engine";
    HANDLE h = CreateFileW(answerPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::string text;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    CloseHandle(h);

    bool valid = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "valid") valid = value == "1";
        else if (key == "description") strDescription = FromUtf8(value).c_str();
        else if (key == "vendor") nVendor = std::stoul(value, nullptr, 16);
        else if (key == "product") nProduct = std::stoul(value, nullptr, 16);
        else if (key == "release") nRelease = std::stoul(value, nullptr, 16);
    }
    return valid;
}

void NamesFromEnvironment(const wchar_t* pszVariable, CStringList& lstNames) {
    wchar_t value[4096];
    DWORD n = GetEnvironmentVariableW(pszVariable, value, 4096);
    if (n == 0 || n >= 4096) return;
    std::wstring all(value, n);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t bar = all.find(L'|', pos);
        if (bar == std::wstring::npos) bar = all.size();
        if (bar > pos) lstNames.AddTail(CString(all.c_str() + pos, static_cast<int>(bar - pos)));
        pos = bar + 1;
    }
}

}  // namespace

void Ostrel::InitDLL() { InterlockedIncrement(&g_nInitCalls); }

bool Ostrel::IsDFUFileValid(const CString& strPath, CString& strDescription) {
    unsigned int v, p, r;
    return ReadAnswer(strPath, strDescription, v, p, r);
}

bool Ostrel::IsDFUFileValid(const CString& strPath, CString& strDescription, unsigned int& nVendorId,
                            unsigned int& nProductId, unsigned int& nRelease) {
    return ReadAnswer(strPath, strDescription, nVendorId, nProductId, nRelease);
}

int Ostrel::GetCOMPortNames(CStringList& lstNames) {
    NamesFromEnvironment(L"OSTREL_DOUBLE_PORTS", lstNames);
    return static_cast<int>(lstNames.GetCount());
}

int Ostrel::GetUSBDeviceNames(CStringList& lstNames) {
    NamesFromEnvironment(L"OSTREL_DOUBLE_DEVICES", lstNames);
    return static_cast<int>(lstNames.GetCount());
}

// How often InitDLL ran since this library was loaded.
extern "C" __declspec(dllexport) LONG OstrelDoubleInitCalls() { return g_nInitCalls; }
