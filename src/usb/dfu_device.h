// How a DFU-class USB device is recognised, shared by the engine's device
// list and the wizard's search for the device it is told to use, so that both
// find the same devices.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace dfu {

// The compatible ID "USB\Class_FE&SubClass_01" or a longer form of it
// ("...&Prot_02"); the protocol, when one is given, goes to *pProtocol.
inline bool IsDfuCompatibleId(const wchar_t* pszId, std::uint8_t* pProtocol = nullptr) {
    static const wchar_t kDfuClass[] = L"USB\\Class_FE&SubClass_01";
    const size_t n = sizeof kDfuClass / sizeof kDfuClass[0] - 1;
    if (std::wcslen(pszId) < n || _wcsnicmp(pszId, kDfuClass, n) != 0) return false;
    if (pszId[n] == L'\0') return true;
    if (pszId[n] != L'&') return false;
    if (pProtocol && _wcsnicmp(pszId + n, L"&Prot_", 6) == 0)
        *pProtocol = static_cast<std::uint8_t>(std::wcstoul(pszId + n + 6, nullptr, 16));
    return true;
}

// A device registry property as text (REG_SZ or REG_MULTI_SZ), always ending
// in two terminators whatever the stored data; empty when absent.
inline std::vector<wchar_t> ReadDeviceProperty(HDEVINFO hSet, SP_DEVINFO_DATA& device, DWORD nProperty) {
    std::vector<wchar_t> text;
    DWORD nType = 0, nBytes = 0;
    SetupDiGetDeviceRegistryPropertyW(hSet, &device, nProperty, &nType, nullptr, 0, &nBytes);
    if (nBytes == 0 || (nType != REG_SZ && nType != REG_MULTI_SZ)) return text;
    text.assign(nBytes / sizeof(wchar_t) + 2, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(hSet, &device, nProperty, &nType, reinterpret_cast<BYTE*>(text.data()),
                                           nBytes, &nBytes))
        text.clear();
    return text;
}

}  // namespace dfu
