// A test double of the firmware engine: Ostrel.dll with the same exports,
// whose answers the test sets through the extra exports below. Test machines
// have no USB devices, and serial ports are a machine's business; this lets
// the menu tests choose both.
#define OSTREL_BUILDING
#include "engine/ostrel.h"

#include <string>
#include <vector>

namespace {
bool g_bAccept = true;
std::wstring g_strDescription;
std::vector<std::wstring> g_ports;
std::vector<std::wstring> g_devices;
LONG g_nValidations = 0;
}  // namespace

extern "C" {
// Resets to: every existing file accepted, no description, no ports, no devices.
__declspec(dllexport) void OstrelDoubleReset() {
    g_bAccept = true;
    g_strDescription.clear();
    g_ports.clear();
    g_devices.clear();
    g_nValidations = 0;
}
__declspec(dllexport) void OstrelDoubleSetFile(BOOL bAccept, const wchar_t* pszDescription) {
    g_bAccept = bAccept != FALSE;
    g_strDescription = pszDescription ? pszDescription : L"";
}
__declspec(dllexport) void OstrelDoubleAddPort(const wchar_t* pszName) { g_ports.emplace_back(pszName); }
__declspec(dllexport) void OstrelDoubleAddDevice(const wchar_t* pszName) { g_devices.emplace_back(pszName); }
// How many times a file was asked about since the last reset.
__declspec(dllexport) LONG OstrelDoubleValidations() { return g_nValidations; }
}

void Ostrel::InitDLL() {}

bool Ostrel::IsDFUFileValid(const CString& strPath, CString& strDescription) {
    ++g_nValidations;
    DWORD attributes = GetFileAttributesW(strPath);
    if (!g_bAccept || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    strDescription = g_strDescription.c_str();
    return true;
}

bool Ostrel::IsDFUFileValid(const CString& strPath, CString& strDescription, unsigned int& nVendorId,
                            unsigned int& nProductId, unsigned int& nRelease) {
    nVendorId = nProductId = nRelease = 0xFFFF;
    return IsDFUFileValid(strPath, strDescription);
}

int Ostrel::GetCOMPortNames(CStringList& lstNames) {
    for (const auto& s : g_ports) lstNames.AddTail(CString(s.c_str()));
    return static_cast<int>(g_ports.size());
}

int Ostrel::GetUSBDeviceNames(CStringList& lstNames) {
    for (const auto& s : g_devices) lstNames.AddTail(CString(s.c_str()));
    return static_cast<int>(g_devices.size());
}
