// usb_registrar: makes simulated USB devices known to SetupAPI, as the USB
// stack would when a board is plugged in, so that the engine lists them and
// the wizard finds, opens and uses them through the system's own calls. Run
// as a separate process by the tests (Wine's device table is not locked
// against two threads of one process).
//
//   usb_registrar add    --product P --serial S --protocol 1|2 --name NAME --location LOC [--service NAME]
//   usb_registrar swap   --from-product P0 --product P --serial S --protocol 1|2 --name NAME --location LOC
//   usb_registrar remove --product P --serial S
//
// With --count N, add and remove take N boards at once (for the benchmarks):
// board i (1 to N) has serial number S followed by i in three digits, and
// NAME and LOC followed by a space and i.
//
// A device is USB\VID_1209&PID_<P>\<S>, with the WinUSB driver (or the
// one --service names) and the interface class of the tests' devices; protocol 1 is a device running its
// application (run-time), 2 one in DFU mode. add and swap print the name that
// the device's path opens in the prefix's dosdevices folder: the test links
// that name to the simulated device's pseudo-terminal. swap takes the
// device with product P0 and the same serial number away and adds the new
// one, as a board does when it changes mode. Exit status: 0 done, 1 a call
// failed (said on stderr), 2 a bad command line.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "base/own.h"

namespace {

// The USB device class, and the interface class of the tests' devices (a
// WinUSB device's DeviceInterfaceGUIDs names one of its maker's choosing).
const GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kInterfaceClass = {0x0216EE3A, 0xC91D, 0x403B, {0xA6, 0xC1, 0xFE, 0x1D, 0x5D, 0x21, 0xE0, 0x81}};
const wchar_t kInterfaceClassText[] = L"{0216EE3A-C91D-403B-A6C1-FE1D5D21E081}";
constexpr unsigned kVendor = 0x1209;

bool ValidDevInfo(HDEVINFO h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
using UniqueDevInfo = UniqueAny<HDEVINFO, SetupDiDestroyDeviceInfoList, ValidDevInfo>;

struct Device {
    unsigned nFromProduct = 0;  // swap: the product ID it had
    unsigned nProduct = 0;
    std::wstring strSerial, strName, strLocation;
    unsigned nProtocol = 2;
    std::wstring strService = L"WinUSB";
};

bool Failed(const char* what) {
    std::fprintf(stderr, "usb_registrar: %s failed, error %lu\n", what, GetLastError());
    return false;
}

std::wstring InstanceId(unsigned nProduct, const std::wstring& strSerial) {
    wchar_t id[64];
    swprintf(id, 64, L"USB\\VID_%04X&PID_%04X\\", kVendor, nProduct);
    return id + strSerial;
}

// A REG_MULTI_SZ from its strings.
std::wstring MultiSz(const std::vector<std::wstring>& strings) {
    std::wstring s;
    for (const std::wstring& one : strings) s += one + L'\0';
    return s + L'\0';
}

bool SetText(HDEVINFO hSet, SP_DEVINFO_DATA& d, DWORD nProperty, const std::wstring& text, const char* what) {
    // text holds its terminators (one for REG_SZ, two for REG_MULTI_SZ).
    if (!SetupDiSetDeviceRegistryPropertyW(hSet, &d, nProperty, reinterpret_cast<const BYTE*>(text.c_str()),
                                           static_cast<DWORD>(text.size() * sizeof(wchar_t))))
        return Failed(what);
    return true;
}

// Takes the device away as the USB stack does when it is unplugged. False
// when there is none (said on stderr unless bQuiet) or it stays.
bool Remove(unsigned nProduct, const std::wstring& strSerial, bool bQuiet = false) {
    UniqueDevInfo set(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    if (!set) return Failed("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA d;
    d.cbSize = sizeof d;
    if (!SetupDiOpenDeviceInfoW(set.get(), InstanceId(nProduct, strSerial).c_str(), nullptr, 0, &d)) {
        if (!bQuiet) std::fprintf(stderr, "usb_registrar: %ls is not registered\n", InstanceId(nProduct, strSerial).c_str());
        return false;
    }
    return SetupDiRemoveDevice(set.get(), &d) || Failed("SetupDiRemoveDevice");
}

// The interface's `#\Control` key under the interface class's key, where
// Linked = 1 makes the interface present (no SetupAPI call sets it). Its
// name is the device path with "\\?\" written "##?#"; compared without
// regard to case, as the system keeps it in its own case.
bool SetLinked(const std::wstring& strPath) {
    const std::wstring classKey = std::wstring(L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\") + kInterfaceClassText;
    UniqueHKey parent;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, parent.put()) != ERROR_SUCCESS)
        return Failed("opening the interface class's key");
    const std::wstring wanted = L"##?#" + strPath.substr(4);
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD nName = 512;
        const LONG rc = RegEnumKeyExW(parent.get(), i, name, &nName, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || _wcsicmp(name, wanted.c_str()) != 0) continue;
        UniqueHKey control;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (classKey + L"\\" + name + L"\\#\\Control").c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, control.put(), nullptr) != ERROR_SUCCESS)
            return Failed("creating the interface's Control key");
        const DWORD nLinked = 1;
        if (RegSetValueExW(control.get(), L"Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nLinked),
                           sizeof nLinked) != ERROR_SUCCESS)
            return Failed("setting Linked");
        return true;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return Failed("finding the interface's key");
}

// Registers the device, prints its name in dosdevices. An earlier
// registration of the same instance ID (a run that was interrupted) is
// replaced.
bool Add(const Device& dev) {
    Remove(dev.nProduct, dev.strSerial, true);
    const std::wstring id = InstanceId(dev.nProduct, dev.strSerial);
    UniqueDevInfo set(SetupDiCreateDeviceInfoList(&kUsbClass, nullptr));
    if (!set) return Failed("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA d;
    d.cbSize = sizeof d;
    if (!SetupDiCreateDeviceInfoW(set.get(), id.c_str(), &kUsbClass, nullptr, nullptr, 0, &d))
        return Failed("SetupDiCreateDeviceInfo");
    wchar_t hardware[64];
    swprintf(hardware, 64, L"USB\\VID_%04X&PID_%04X", kVendor, dev.nProduct);
    if (!SetText(set.get(), d, SPDRP_HARDWAREID, MultiSz({std::wstring(hardware) + L"&REV_0100", hardware}),
                 "setting the hardware IDs") ||
        !SetText(set.get(), d, SPDRP_LOCATION_INFORMATION, dev.strLocation + L'\0', "setting the location") ||
        !SetText(set.get(), d, SPDRP_FRIENDLYNAME, dev.strName + L'\0', "setting the friendly name") ||
        !SetText(set.get(), d, SPDRP_SERVICE, dev.strService + L'\0', "setting the service"))
        return false;
    // Registered before the set is destroyed, or the device is dropped with it.
    if (!SetupDiRegisterDeviceInfo(set.get(), &d, 0, nullptr, nullptr, nullptr))
        return Failed("SetupDiRegisterDeviceInfo");
    {
        UniqueHKey key(SetupDiCreateDevRegKeyW(set.get(), &d, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr));
        if (!key || key.get() == INVALID_HANDLE_VALUE) {
            key.release();  // INVALID_HANDLE_VALUE is no key to close
            return Failed("SetupDiCreateDevRegKey");
        }
        const std::wstring guids = MultiSz({kInterfaceClassText});
        if (RegSetValueExW(key.get(), L"DeviceInterfaceGUIDs", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(guids.c_str()),
                           static_cast<DWORD>(guids.size() * sizeof(wchar_t))) != ERROR_SUCCESS)
            return Failed("setting DeviceInterfaceGUIDs");
    }
    SP_DEVICE_INTERFACE_DATA iface;
    iface.cbSize = sizeof iface;
    if (!SetupDiCreateDeviceInterfaceW(set.get(), &d, &kInterfaceClass, nullptr, 0, &iface))
        return Failed("SetupDiCreateDeviceInterface");
    DWORD nBytes = 0;
    SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, nullptr, 0, &nBytes, nullptr);
    if (nBytes < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Failed("SetupDiGetDeviceInterfaceDetail");
    std::vector<uint8_t> buffer(nBytes);
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, pDetail, nBytes, nullptr, nullptr))
        return Failed("SetupDiGetDeviceInterfaceDetail");
    const std::wstring path = pDetail->DevicePath;
    if (path.compare(0, 4, L"\\\\?\\") != 0) {
        SetLastError(ERROR_BAD_PATHNAME);
        return Failed("reading the device path");
    }
    if (!SetLinked(path)) return false;
    // Last: the lists skip a device without compatible IDs, so it appears
    // only once everything else is in place.
    wchar_t protocol[48];
    swprintf(protocol, 48, L"USB\\Class_FE&SubClass_01&Prot_%02X", dev.nProtocol);
    if (!SetText(set.get(), d, SPDRP_COMPATIBLEIDS, MultiSz({protocol, L"USB\\Class_FE&SubClass_01", L"USB\\Class_FE"}),
                 "setting the compatible IDs"))
        return false;
    // CreateFile opens "\\?\NAME" as dosdevices/NAME, in lower case.
    std::wstring link = path.substr(4);
    for (wchar_t& c : link) c = static_cast<wchar_t>(towlower(c));
    std::printf("%ls\n", link.c_str());
    return true;
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "usb_registrar: %s\nusage: usb_registrar add|swap|remove [--from-product P0] --product P --serial S "
                 "[--protocol 1|2] [--name NAME] [--location LOC] [--service NAME] [--count N]\n",
                 why);
    return 2;
}

bool Hex(const wchar_t* s, unsigned& n) {
    wchar_t* end = nullptr;
    const unsigned long v = wcstoul(s, &end, 16);
    if (!*s || *end || v == 0 || v > 0xFFFF) return false;
    n = static_cast<unsigned>(v);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return Usage("no command");
    const std::wstring command = argv[1];
    Device dev;
    unsigned nCount = 0;
    for (int i = 2; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (i + 1 >= argc) return Usage("an option without its value");
        const wchar_t* v = argv[++i];
        if (a == L"--product" ? !Hex(v, dev.nProduct) : a == L"--from-product" ? !Hex(v, dev.nFromProduct) : false)
            return Usage("a product ID is four hexadecimal digits, not 0");
        if (a == L"--serial") dev.strSerial = v;
        else if (a == L"--name") dev.strName = v;
        else if (a == L"--location") dev.strLocation = v;
        else if (a == L"--service") dev.strService = v;
        else if (a == L"--protocol") dev.nProtocol = static_cast<unsigned>(wcstoul(v, nullptr, 10));
        else if (a == L"--count") {
            nCount = static_cast<unsigned>(wcstoul(v, nullptr, 10));
            if (nCount < 1 || nCount > 999) return Usage("--count is 1 to 999");
        } else if (a != L"--product" && a != L"--from-product") return Usage("an unknown option");
    }
    if (!dev.nProduct || dev.strSerial.empty()) return Usage("--product and --serial are needed");
    if (nCount > 0) {
        if (command != L"add" && command != L"remove") return Usage("--count serves add and remove");
        if (command == L"add" && (dev.strName.empty() || dev.strLocation.empty()))
            return Usage("add needs --name and --location");
        bool bAll = true;
        for (unsigned i = 1; i <= nCount; ++i) {
            Device one = dev;
            wchar_t index[16];
            swprintf(index, 16, L"%03u", i);
            one.strSerial += index;
            one.strName += L" " + std::to_wstring(i);
            one.strLocation += L" " + std::to_wstring(i);
            bAll = (command == L"add" ? Add(one) : Remove(one.nProduct, one.strSerial, true)) && bAll;
        }
        return bAll ? 0 : 1;
    }
    if (command == L"remove") {
        return Remove(dev.nProduct, dev.strSerial) ? 0 : 1;
    }
    if (command != L"add" && command != L"swap") return Usage("the command is add, swap or remove");
    if (dev.strName.empty() || dev.strLocation.empty()) return Usage("add and swap need --name and --location");
    if (dev.nProtocol != 1 && dev.nProtocol != 2) return Usage("--protocol is 1 (run-time) or 2 (DFU mode)");
    if (command == L"swap") {
        if (!dev.nFromProduct) return Usage("swap needs --from-product");
        // A board already gone (unplugged meanwhile) is simply added.
        Remove(dev.nFromProduct, dev.strSerial, true);
    }
    return Add(dev) ? 0 : 1;
}
