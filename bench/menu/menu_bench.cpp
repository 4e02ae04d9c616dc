// Times QueryContextMenu with 32 serial ports (and the USB boards that run.sh
// registered) present against the engine's validation of the same file
// alone. Both are measured in this run, in alternating rounds, and the ratio
// of the medians is printed; so is the right-click that follows a change to
// the device tables, when the engine lists the devices afresh.
//
// usage: menu_bench FILE [ROUNDS]
// The serial ports are values under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM; the
// program adds its own until there are 32 and removes them again.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "dataobject.h"
#include "engine/ostrel.h"
#include "resources/guids.h"

namespace {

constexpr int kPorts = 32;
constexpr int kCallsPerRound = 50;
const wchar_t kSerialKey[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Adds bench ports until SERIALCOMM holds kPorts values; removes them on destruction.
class BenchPorts {
public:
    BenchPorts() {
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSerialKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &m_hKey, nullptr) != ERROR_SUCCESS) {
            m_hKey = nullptr;
            return;
        }
        DWORD present = 0;
        RegQueryInfoKeyW(m_hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &present, nullptr, nullptr,
                         nullptr, nullptr);
        for (int i = 0; static_cast<int>(present) + i < kPorts; ++i) {
            std::wstring name = L"\\Device\\PellarinBench" + std::to_wstring(i);
            std::wstring port = L"COM" + std::to_wstring(200 + i);
            RegSetValueExW(m_hKey, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                           static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
            m_added.push_back(name);
        }
    }
    ~BenchPorts() {
        for (const auto& name : m_added) RegDeleteValueW(m_hKey, name.c_str());
        if (m_hKey) RegCloseKey(m_hKey);
    }
    BenchPorts(const BenchPorts&) = delete;
    BenchPorts& operator=(const BenchPorts&) = delete;
    bool ok() const { return m_hKey != nullptr; }

private:
    HKEY m_hKey = nullptr;
    std::vector<std::wstring> m_added;
};

using bench::Median;

// What a board's arrival does to the device tables, without a board: a
// volatile key made and deleted under Enum\USB.
void TouchDeviceTables() {
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\USB\\PellarinBenchTouch", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &hKey, nullptr) == ERROR_SUCCESS) {
        RegCloseKey(hKey);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\USB\\PellarinBenchTouch");
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        fputs("usage: menu_bench FILE [ROUNDS]\n", stderr);
        return 2;
    }
    int rounds = argc > 2 ? _wtoi(argv[2]) : 15;
    if (rounds < 1) rounds = 1;
    wchar_t full[MAX_PATH];
    GetFullPathNameW(argv[1], MAX_PATH, full, nullptr);
    const CString strFile(full);

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    BenchPorts ports;
    if (!ports.ok()) {
        fputs("menu_bench: cannot open SERIALCOMM\n", stderr);
        return 1;
    }

    // The handler as the shell makes it: from the DLL beside this program, bound to the engine beside it.
    const bench::GetClassObjectFunction pfnGetClassObject = bench::LoadHandler();
    IClassFactory* pFactory = nullptr;
    IContextMenu* pMenu = nullptr;
    IShellExtInit* pInit = nullptr;
    IDataObject* pData = nullptr;
    if (!pfnGetClassObject ||
        FAILED(pfnGetClassObject(CLSID_DFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&pFactory))) ||
        FAILED(pFactory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void**>(&pMenu))) ||
        FAILED(pMenu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&pInit))) ||
        FAILED(MakeDropDataObject({full}, &pData)) || FAILED(pInit->Initialize(nullptr, pData, nullptr))) {
        fputs("menu_bench: cannot create and initialise the handler\n", stderr);
        return 1;
    }

    CString strDescription;
    if (!Ostrel::IsDFUFileValid(strFile, strDescription)) {
        fputs("menu_bench: the engine refuses the file\n", stderr);
        return 1;
    }
    CStringList lstPorts, lstDevices;
    Ostrel::GetCOMPortNames(lstPorts);
    Ostrel::GetUSBDeviceNames(lstDevices);
    HMENU hProbe = CreatePopupMenu();
    HRESULT hrProbe = pMenu->QueryContextMenu(hProbe, 0xFFFFFFFF, 1, 0x7FFF, CMF_NORMAL);
    int items = GetMenuItemCount(hProbe);
    DestroyMenu(hProbe);

    // One batch of calls, timed: seconds per call.
    auto perCall = [](auto&& body) {
        const double t0 = bench::Now();
        for (int i = 0; i < kCallsPerRound; ++i) body();
        return (bench::Now() - t0) / kCallsPerRound;
    };
    // The measures alternate within each round, so that a busy machine
    // slows them alike. The two lists show where the menu's time goes.
    std::vector<double> validate, menu, portList, deviceList, menuAfterChange;
    for (int r = 0; r < rounds; ++r) {
        validate.push_back(perCall([&] {
            CString d;
            Ostrel::IsDFUFileValid(strFile, d);
        }));
        // Only the query is timed: the shell makes and destroys its menu anyway.
        HMENU menus[kCallsPerRound];
        for (HMENU& h : menus) h = CreatePopupMenu();
        int next = 0;
        menu.push_back(perCall([&] { pMenu->QueryContextMenu(menus[next++], 0xFFFFFFFF, 1, 0x7FFF, CMF_NORMAL); }));
        for (HMENU h : menus) DestroyMenu(h);
        portList.push_back(perCall([] {
            CStringList l;
            Ostrel::GetCOMPortNames(l);
        }));
        deviceList.push_back(perCall([] {
            CStringList l;
            Ostrel::GetUSBDeviceNames(l);
        }));
        // The right-click after each change: fewer calls, as each lists afresh.
        HMENU hMenu = CreatePopupMenu();
        TouchDeviceTables();
        Sleep(1);  // the notice reaches the watch asynchronously
        const double t0 = bench::Now();
        pMenu->QueryContextMenu(hMenu, 0xFFFFFFFF, 1, 0x7FFF, CMF_NORMAL);
        menuAfterChange.push_back(bench::Now() - t0);
        DestroyMenu(hMenu);
    }
    double v = Median(validate), m = Median(menu), p = Median(portList), d = Median(deviceList);
    double c = Median(menuAfterChange);
    printf("menu: serial ports seen by the engine: %d, USB devices: %d; QueryContextMenu result 0x%08lX, %d items\n",
           static_cast<int>(lstPorts.GetCount()), static_cast<int>(lstDevices.GetCount()),
           static_cast<unsigned long>(hrProbe), items);
    printf("menu: engine validation alone     %9.1f us per call (median of %d rounds x %d)\n", v * 1e6, rounds,
           kCallsPerRound);
    printf("menu: QueryContextMenu            %9.1f us per call (%.2f ms; a frame is 16.7 ms)\n", m * 1e6, m * 1e3);
    printf("menu:   engine's serial port list %9.1f us, USB device list %9.1f us; the menu's own work about %.1f us\n",
           p * 1e6, d * 1e6, (m - v - p - d) * 1e6);
    printf("menu: ratio %.2f (goal: 1.5 or less)\n", m / v);
    printf("menu: the first QueryContextMenu after the device tables changed %.2f ms (median of %d), ratio %.1f\n",
           c * 1e3, rounds, c / v);

    pData->Release();
    pInit->Release();
    pMenu->Release();
    pFactory->Release();
    CoUninitialize();
    return 0;
}
