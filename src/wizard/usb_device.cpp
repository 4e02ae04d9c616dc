/*
 * Finds DFU-capable USB devices through SetupAPI, opens one through WinUSB and runs the DFU host
 * over it, every system call going through IUsbSystem. UsbTransfer turns the host's setup packets
 * into WinUSB calls and its errors into TransferStatus. DownloadOverUsb takes the one device of a
 * name, opens and probes it, and downloads the image. When the device runs its firmware, it is
 * first detached, reset if it will not detach by itself, and waited for until it reappears in DFU
 * mode. ProbeOverUsb only picks, opens and probes. OpenedDevice holds the two handles and gives
 * them back on every way out.
 */
#include "wizard/usb_device.h"

#include <setupapi.h>
#include <winusb.h>

#include <cwchar>

#include "base/own.h"
#include "engine/usb_dfu_device.h"
#include "wizard/system_text.h"

namespace quenwick {
namespace {

// Counted in wide characters, as the buffer in ListDfuDevices is sized.
constexpr DWORD kMaxDeviceId = 200;  // a device instance ID's longest, with its terminator

// SetupAPI's list calls fail with INVALID_HANDLE_VALUE; null is treated alike, so neither is
// destroyed.
bool ValidDevInfo(HDEVINFO h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
using UniqueDevInfo = UniqueAny<HDEVINFO, SetupDiDestroyDeviceInfoList, ValidDevInfo>;

// The multi-string value is tried first, then the single one; the first that yields any parsable
// GUID wins, and strings that do not parse are skipped.
std::vector<GUID> ReadInterfaceGuids(HDEVINFO hSet, SP_DEVINFO_DATA& device) {
    std::vector<GUID> guids;
    UniqueHKey key(SetupDiOpenDevRegKey(hSet, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE));
    if (!key || key.get() == INVALID_HANDLE_VALUE) {
        key.release();  // INVALID_HANDLE_VALUE is no key to close
        return guids;
    }
    for (const wchar_t* pszValue : {L"DeviceInterfaceGUIDs", L"DeviceInterfaceGUID"}) {
        wchar_t data[1024] = {};
        // Two wide characters of the zero-filled buffer are held back, so the data always ends in
        // two nulls, which the walk over the strings below needs even when the stored value lacks
        // them.
        DWORD nType = 0, nBytes = sizeof data - 2 * sizeof(wchar_t);
        if (RegQueryValueExW(key.get(), pszValue, nullptr, &nType, reinterpret_cast<BYTE*>(data), &nBytes) !=
                ERROR_SUCCESS ||
            (nType != REG_SZ && nType != REG_MULTI_SZ))
            continue;
        for (const wchar_t* p = data; *p; p += wcslen(p) + 1) {
            GUID guid;
            if (CLSIDFromString(const_cast<wchar_t*>(p), &guid) == NOERROR) guids.push_back(guid);
        }
        if (!guids.empty()) break;
    }
    return guids;
}

TransferStatus StatusOf(DWORD nError) {
    switch (nError) {
    case ERROR_GEN_FAILURE: return TransferStatus::Stalled;  // the device answered STALL
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT: return TransferStatus::Timeout;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
    case ERROR_OPERATION_ABORTED: return TransferStatus::Gone;
    // Any other error code counts as Damaged.
    default: return TransferStatus::Damaged;
    }
}

// One opened device: its file and its WinUSB handle, released through the
// system interface (the double counts them) on every way out.
class OpenedDevice {
public:
    // Keeps a reference to the system, which must outlive it.
    explicit OpenedDevice(IUsbSystem& system) : m_system(system) {}
    ~OpenedDevice() { Reset(); }
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;
    // The WinUSB handle is freed before the file it was made from is closed, and both are emptied,
    // so a second Reset or the destructor gives nothing back twice.
    void Reset() {
        if (hUsb) m_system.Free(hUsb);
        if (hFile != INVALID_HANDLE_VALUE) m_system.Close(hFile);
        hUsb = nullptr;
        hFile = INVALID_HANDLE_VALUE;
    }
    HANDLE hFile = INVALID_HANDLE_VALUE;
    WinUsbHandle hUsb = nullptr;

private:
    IUsbSystem& m_system;
};

// Compared without regard to case.
bool IsWinUsb(const UsbCandidate& c) { return _wcsicmp(c.strService.c_str(), L"WinUSB") == 0; }

// Opens the candidate through its first interface class that opens.
// NotFound with a sentence when it cannot be opened.
DownloadResult Open(IUsbSystem& system, const UsbCandidate& c, OpenedDevice& opened) {
    if (!IsWinUsb(c))
        return {Outcome::NotFound,
                L"The device " + c.strName + L" has " +
                    (c.strService.empty() ? std::wstring(L"no driver") : L"the driver \"" + c.strService + L"\"") +
                    L", not WinUSB: in Device Manager, choose Update driver for it and pick \"WinUSB Device\" "
                    L"(or install the maker's WinUSB driver package), then try again."};
    if (c.interfaceGuids.empty())
        return {Outcome::NotFound, L"The device " + c.strName +
                                       L" has WinUSB but no DeviceInterfaceGUIDs in its settings: install its WinUSB "
                                       L"driver package again."};
    // Each interface class that fails overwrites it, so the sentence reports the last class's
    // error; access denied or a sharing violation reads as another program holding the device.
    DWORD nError = ERROR_FILE_NOT_FOUND;
    for (const GUID& guid : c.interfaceGuids) {
        opened.hFile = system.OpenInterface(guid, c.strInstanceId);
        if (opened.hFile != INVALID_HANDLE_VALUE) break;
        nError = system.LastError();
    }
    if (opened.hFile == INVALID_HANDLE_VALUE)
        return {Outcome::NotFound, nError == ERROR_ACCESS_DENIED || nError == ERROR_SHARING_VIOLATION
                                       ? L"The device " + c.strName + L" is in use by another program."
                                       : L"The device " + c.strName + L" cannot be opened: " + SystemText(nError) + L"."};
    if (!system.Initialize(opened.hFile, &opened.hUsb)) {
        nError = system.LastError();
        // Cleared before Reset, so Free is not called on whatever a failed Initialize left; Reset
        // then closes the file.
        opened.hUsb = nullptr;
        opened.Reset();
        return {Outcome::NotFound, L"WinUSB cannot use the device " + c.strName + L": " + SystemText(nError) + L"."};
    }
    return {Outcome::Done, L""};
}

// The host's three fields fill DownloadResult's first three in order; the rest keep their
// defaults.
DownloadResult FromHost(const HostResult& host) {
    return {host.eOutcome, Widen(host.strMessage), host.bReadBack};
}

}  // namespace

// bmRequestType 0x01 with request 11 is the standard SET_INTERFACE, whose wValue is the alternate
// setting; 0x80 with 6 is GET_DESCRIPTOR, wValue carrying the type in its high byte and the index
// in its low byte, and wIndex the language.
TransferStatus UsbTransfer::Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone, uint32_t nTimeoutMs) {
    nDone = 0;
    uint32_t n = 0;
    bool bOk;
    if (setup.bmRequestType == 0x01 && setup.bRequest == 11) {
        bOk = m_system.SetAlternate(m_hUsb, static_cast<uint8_t>(setup.wValue));
    } else if (setup.bmRequestType == 0x80 && setup.bRequest == 6) {
        bOk = m_system.GetDescriptor(m_hUsb, static_cast<uint8_t>(setup.wValue >> 8), static_cast<uint8_t>(setup.wValue),
                                     setup.wIndex, pData, setup.wLength, n);
    } else {
        // The pipe's time limit is a policy of the pipe: set only when it changes.
        if (nTimeoutMs != m_nTimeoutMs) {
            // The kept time limit changes only on success, so a failed change is tried again on
            // the next transfer.
            if (!m_system.SetTimeout(m_hUsb, nTimeoutMs)) return StatusOf(m_system.LastError());
            m_nTimeoutMs = nTimeoutMs;
        }
        bOk = m_system.ControlTransfer(m_hUsb, setup, pData, n);
    }
    if (!bOk) return StatusOf(m_system.LastError());
    // Clamped, so a count larger than was asked for is never reported.
    nDone = std::min<size_t>(n, setup.wLength);
    return TransferStatus::Ok;
}

DownloadResult DownloadOverUsb(IUsbSystem& system, IClock& clock, const std::wstring& strName,
                               const FirmwareImage& image, IHostEvents& events) {
    // Names are compared exactly, case included; two devices of the same name are refused rather
    // than one guessed at.
    std::vector<UsbCandidate> named;
    for (UsbCandidate& c : system.ListDfuDevices())
        if (c.strName == strName) named.push_back(std::move(c));
    if (named.empty())
        return {Outcome::NotFound, L"There is no DFU device named \"" + strName + L"\": is it plugged in?"};
    if (named.size() > 1)
        return {Outcome::NotFound, std::to_wstring(named.size()) + L" devices are named \"" + strName +
                                       L"\": unplug all but the one to download to, then try again."};
    // A copy, because it is replaced by the device that reappears in DFU mode.
    UsbCandidate device = named.front();

    OpenedDevice opened(system);
    DownloadResult open = Open(system, device, opened);
    if (open.eOutcome != Outcome::Done) return open;
    {
        // Scoped, so this transfer over the first handle cannot be used after the handles are
        // reset and the device reopened.
        UsbTransfer transfer(system, opened.hUsb);
        HostResult probe = Probe(transfer, clock);
        if (probe.eOutcome != Outcome::Done) return FromHost(probe);
        if (probe.device.bRuntimeMode) {
            HostResult detach = Detach(transfer, clock, probe.device);
            if (detach.eOutcome != Outcome::Done) return FromHost(detach);
            // The handles are given back before the reset, while the device leaves and enumerates
            // again.
            opened.Reset();
            // A device that does not detach by itself waits for a USB reset.
            if (!probe.device.WillDetach() && !system.ResetDevice(device.strInstanceId))
                return {Outcome::NotFound, L"The device " + strName +
                                               L" was asked to enter DFU mode but could not be reset: unplug it, "
                                               L"plug it in again, then try again."};
            // The DFU-mode device enumerates anew, under a name of its own:
            // the one in DFU mode from the same maker, where it was plugged in.
            const uint64_t deadline = clock.NowMs() + kReappearMs + probe.device.nDetachTimeout;
            // With a detach timeout of 1,000 ms, the wait runs one second longer than kReappearMs
            // alone.
            bool bFound = false;
            while (!bFound && clock.NowMs() < deadline) {
                // Checked each round, before the 200 ms sleep and the new listing.
                if (events.IsCancelled()) return {Outcome::Cancelled, L"Cancelled before the download began."};
                clock.SleepMs(200);
                for (UsbCandidate& c : system.ListDfuDevices()) {
                    // Protocol 2 is the DFU standard's DFU-mode protocol; runtime interfaces are
                    // passed over.
                    if (c.nProtocol != 2) continue;
                    // The vendor is compared only when both are known, and the location only when
                    // both are given; the first candidate that passes is taken.
                    if (device.nVendor && c.nVendor && c.nVendor != device.nVendor) continue;
                    if (!device.strLocation.empty() && !c.strLocation.empty() && c.strLocation != device.strLocation)
                        continue;
                    device = std::move(c);
                    bFound = true;
                    break;
                }
            }
            if (!bFound)
                return {Outcome::NotFound, L"The device " + strName + L" did not come back in DFU mode within " +
                                               std::to_wstring((kReappearMs + probe.device.nDetachTimeout) / 1000) +
                                               L" seconds: unplug it, plug it in again, then try again."};
            // The reappeared device passes the same WinUSB and interface-GUID checks as the first.
            open = Open(system, device, opened);
            if (open.eOutcome != Outcome::Done) return open;
        }
    }
    UsbTransfer transfer(system, opened.hUsb);
    DownloadResult result = FromHost(Download(transfer, clock, image, events));
    // The host's own sentence is kept when it gave one.
    if (result.eOutcome == Outcome::Done && result.strMessage.empty())
        result.strMessage = L"Downloaded " + std::to_wstring(ImageBytes(image)) + L" bytes to " + strName +
                            (result.bReadBack ? L"; read back and equal." : L".");
    return result;
}

// ---- the real system calls ----

std::vector<UsbCandidate> WinUsbSystem::ListDfuDevices() {
    std::vector<UsbCandidate> list;
    // Present devices of every class under the USB enumerator.
    UniqueDevInfo set(SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (!set) return list;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
        std::vector<wchar_t> ids = dfu::ReadDeviceProperty(set.get(), device, SPDRP_COMPATIBLEIDS);
        uint8_t nProtocol = 0;
        bool bDfu = false;
        // The compatible IDs are a multi-string; an empty vector is not walked.
        for (const wchar_t* p = ids.data(); !ids.empty() && *p; p += wcslen(p) + 1)
            if (dfu::IsDfuCompatibleId(p, &nProtocol)) {
                bDfu = true;
                break;
            }
        if (!bDfu) continue;
        UsbCandidate c;
        c.nProtocol = nProtocol;
        std::vector<wchar_t> name = dfu::ReadDeviceProperty(set.get(), device, SPDRP_FRIENDLYNAME);
        // The friendly name, else the device description; a device with neither is left out, as it
        // could not be named on the command line.
        if (name.empty() || !name[0]) name = dfu::ReadDeviceProperty(set.get(), device, SPDRP_DEVICEDESC);
        if (name.empty() || !name[0]) continue;
        c.strName = name.data();
        std::vector<wchar_t> service = dfu::ReadDeviceProperty(set.get(), device, SPDRP_SERVICE);
        if (!service.empty()) c.strService = service.data();
        std::vector<wchar_t> location = dfu::ReadDeviceProperty(set.get(), device, SPDRP_LOCATION_INFORMATION);
        if (!location.empty()) c.strLocation = location.data();
        std::vector<wchar_t> hardware = dfu::ReadDeviceProperty(set.get(), device, SPDRP_HARDWAREID);
        if (!hardware.empty()) {
            // Only the first hardware ID is searched; wcstoul stops at the first character that is
            // not a hex digit, so "VID_1234&PID_5678" gives 0x1234.
            const wchar_t* pVid = wcsstr(hardware.data(), L"VID_");
            if (pVid) c.nVendor = static_cast<uint16_t>(wcstoul(pVid + 4, nullptr, 16));
        }
        wchar_t id[kMaxDeviceId] = {};
        // Left empty when the ID does not fit the buffer.
        if (SetupDiGetDeviceInstanceIdW(set.get(), &device, id, kMaxDeviceId, nullptr)) c.strInstanceId = id;
        c.interfaceGuids = ReadInterfaceGuids(set.get(), device);
        list.push_back(std::move(c));
    }
    return list;
}

HANDLE WinUsbSystem::OpenInterface(const GUID& guid, const std::wstring& strInstanceId) {
    // The instance ID as enumerator limits the set to that device's interfaces of this class; the
    // first is used.
    UniqueDevInfo set(SetupDiGetClassDevsW(&guid, strInstanceId.c_str(), nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set) return INVALID_HANDLE_VALUE;
    SP_DEVICE_INTERFACE_DATA iface;
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &guid, 0, &iface)) return INVALID_HANDLE_VALUE;
    DWORD nBytes = 0;
    // Called only to learn the size needed; this call is expected to fail.
    SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, nullptr, 0, &nBytes, nullptr);
    if (nBytes < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return INVALID_HANDLE_VALUE;
    std::vector<uint8_t> buffer(nBytes);
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // SetupAPI wants the fixed structure's size here, not the size of the whole buffer.
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, pDetail, nBytes, nullptr, nullptr))
        return INVALID_HANDLE_VALUE;
    // WinUSB takes only handles opened for overlapped I/O.
    return CreateFileW(pDetail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

bool WinUsbSystem::Initialize(HANDLE hFile, WinUsbHandle* phUsb) {
    WINUSB_INTERFACE_HANDLE h = nullptr;
    if (!WinUsb_Initialize(hFile, &h)) return false;
    *phUsb = h;
    return true;
}

bool WinUsbSystem::SetTimeout(WinUsbHandle hUsb, uint32_t nMs) {
    ULONG n = nMs;
    // Pipe 0x00 is the default control pipe; the limit is in milliseconds.
    return WinUsb_SetPipePolicy(hUsb, 0x00, PIPE_TRANSFER_TIMEOUT, sizeof n, &n) != FALSE;
}

bool WinUsbSystem::ControlTransfer(WinUsbHandle hUsb, const SetupPacket& setup, uint8_t* pData, uint32_t& nDone) {
    WINUSB_SETUP_PACKET packet = {setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
    ULONG n = 0;
    // No overlapped structure, so the call returns only when the transfer ends.
    BOOL bOk = WinUsb_ControlTransfer(hUsb, packet, pData, setup.wLength, &n, nullptr);
    nDone = n;
    return bOk != FALSE;
}

bool WinUsbSystem::GetDescriptor(WinUsbHandle hUsb, uint8_t nType, uint8_t nIndex, uint16_t nLanguage, uint8_t* pData,
                                 uint32_t nLength, uint32_t& nDone) {
    ULONG n = 0;
    BOOL bOk = WinUsb_GetDescriptor(hUsb, nType, nIndex, nLanguage, pData, nLength, &n);
    nDone = n;
    return bOk != FALSE;
}

bool WinUsbSystem::SetAlternate(WinUsbHandle hUsb, uint8_t nAlternate) {
    return WinUsb_SetCurrentAlternateSetting(hUsb, nAlternate) != FALSE;
}

// The handles below were handed out by OpenInterface and Initialize; the
// caller's OpenedDevice gives each back exactly once.
void WinUsbSystem::Free(WinUsbHandle hUsb) { WinUsb_Free(hUsb); }
void WinUsbSystem::Close(HANDLE hFile) { CloseHandle(hFile); }

// Opens the device by its instance ID in a fresh list and asks its class installer for a property
// change, which restarts it; false at the first step that fails.
bool WinUsbSystem::ResetDevice(const std::wstring& strInstanceId) {
    UniqueDevInfo set(SetupDiCreateDeviceInfoList(nullptr, nullptr));
    if (!set) return false;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    if (!SetupDiOpenDeviceInfoW(set.get(), strInstanceId.c_str(), nullptr, 0, &device)) return false;
    SP_PROPCHANGE_PARAMS params = {};
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = DICS_PROPCHANGE;
    params.Scope = DICS_FLAG_GLOBAL;
    return SetupDiSetClassInstallParamsW(set.get(), &device, &params.ClassInstallHeader, sizeof params) &&
           SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set.get(), &device);
}

HostResult ProbeOverUsb(IUsbSystem& system, IClock& clock, const std::wstring& strName) {
    HostResult fail;
    std::vector<UsbCandidate> named;
    for (UsbCandidate& c : system.ListDfuDevices())
        if (c.strName == strName) named.push_back(std::move(c));
    // Exactly one device must carry the name; none and several are refused with different
    // sentences.
    if (named.size() != 1) {
        fail.eOutcome = Outcome::NotFound;
        fail.strMessage = named.empty() ? "There is no DFU device of that name: is it plugged in?"
                                        : "More than one device has that name: unplug all but one.";
        return fail;
    }
    OpenedDevice opened(system);
    DownloadResult open = Open(system, named.front(), opened);
    if (open.eOutcome != Outcome::Done) {
        fail.eOutcome = open.eOutcome;
        int n = WideCharToMultiByte(CP_UTF8, 0, open.strMessage.c_str(), -1, nullptr, 0, nullptr, nullptr);
        // The length counts the terminator, and the string is at least one character long, so
        // dropping the last character never underflows; a failed conversion leaves an empty
        // message.
        std::string s(n > 0 ? size_t(n) : 1, '\0');
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, open.strMessage.c_str(), -1, s.data(), n, nullptr, nullptr);
        s.resize(s.size() - 1);
        fail.strMessage = s;
        return fail;
    }
    UsbTransfer transfer(system, opened.hUsb);
    // The handles stay open only for the probe; OpenedDevice gives them back when this returns.
    return Probe(transfer, clock);
}

}  // namespace quenwick
