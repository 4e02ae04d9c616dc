#include "wizard/link/usb_device.h"
#include "base/text.h"

#include <setupapi.h>
#include <winusb.h>

#include <algorithm>
#include <cwchar>
#include <mutex>

#include "base/own.h"
#include "usb/dfu_device.h"
#include "wizard/link/serial_port.h"
#include "wizard/shared/system_text.h"

namespace quenwick {
namespace {

constexpr DWORD kMaxDeviceId = 200;  // a device instance ID's longest, with its terminator

// Wine's SetupAPI crashes when several threads enumerate devices at once, and
// the window lists devices while a worker probes or downloads: the wizard's
// enumerations take turns.
std::mutex g_enumeration;

bool ValidDevInfo(HDEVINFO h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
using UniqueDevInfo = UniqueAny<HDEVINFO, SetupDiDestroyDeviceInfoList, ValidDevInfo>;

std::vector<GUID> ReadInterfaceGuids(HDEVINFO hSet, SP_DEVINFO_DATA& device) {
    std::vector<GUID> guids;
    UniqueHKey key(SetupDiOpenDevRegKey(hSet, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE));
    if (!key || key.get() == INVALID_HANDLE_VALUE) {
        key.release();  // INVALID_HANDLE_VALUE is no key to close
        return guids;
    }
    for (const wchar_t* pszValue : {L"DeviceInterfaceGUIDs", L"DeviceInterfaceGUID"}) {
        wchar_t data[1024] = {};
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
    default: return TransferStatus::Damaged;
    }
}

// One opened device: its file and its WinUSB handle, released through the
// system interface (the double counts them) on every way out.
class OpenedDevice {
public:
    explicit OpenedDevice(IUsbSystem& system) : m_system(system) {}
    ~OpenedDevice() { Reset(); }
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;
    void Reset() {
        if (hUsb) m_system.Free(hUsb);
        if (hFile != INVALID_HANDLE_VALUE) m_system.Close(hFile);
        hUsb = nullptr;
        hFile = INVALID_HANDLE_VALUE;
    }
    HANDLE hFile = INVALID_HANDLE_VALUE;
    WinUsbHandle hUsb = nullptr;
    UniqueHandle lock;  // the board's download lock, held for the whole run (not let go at Reset)

private:
    IUsbSystem& m_system;
};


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
        opened.hUsb = nullptr;
        opened.Reset();
        return {Outcome::NotFound, L"WinUSB cannot use the device " + c.strName + L": " + SystemText(nError) + L"."};
    }
    return {Outcome::Done, L""};
}

DownloadResult FromHost(const HostResult& host) {
    DownloadResult result{host.eOutcome, Utf16(host.strMessage), host.bReadBack, host.eEnd, host.bComplete,
                          host.nDeviceStatus, host.bChanged};
    result.bCheckSkipped = host.bCheckSkipped;
    return result;
}

bool SameText(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

bool Matches(const UsbCandidate& c, const UsbTarget& t) {
    return c.strName == t.strName && (t.strSerial.empty() || SameText(c.strSerial, t.strSerial)) &&
           (t.strLocation.empty() || SameText(c.strLocation, t.strLocation));
}

// The switches that choose c among the devices of its name (c is one of
// them): its serial number when no other has it, else its location when no
// other is there, else both when no other has both; empty when nothing does.
std::wstring ChoosingSwitches(const UsbCandidate& c, const std::vector<UsbCandidate>& named) {
    const std::wstring serial = L"/serialnumber \"" + c.strSerial + L"\"";
    const std::wstring location = L"/location \"" + c.strLocation + L"\"";
    int nSerial = 0, nLocation = 0, nBoth = 0;  // the others that share it
    for (const UsbCandidate& o : named) {
        if (&o == &c) continue;
        const bool bSerial = SameText(o.strSerial, c.strSerial), bLocation = SameText(o.strLocation, c.strLocation);
        nSerial += bSerial;
        nLocation += bLocation;
        nBoth += bSerial && bLocation;
    }
    if (!c.strSerial.empty() && nSerial == 0) return serial;
    if (!c.strLocation.empty() && nLocation == 0) return location;
    if (!c.strSerial.empty() && !c.strLocation.empty() && nBoth == 0) return serial + L" " + location;
    return L"";
}

// "one with serial number A1, at Port_#0001.Hub_#0001 (choose it with
// /serialnumber "A1"); one with ..."
std::wstring ListNamed(const std::vector<UsbCandidate>& named) {
    std::wstring s;
    for (const UsbCandidate& c : named) {
        const std::wstring switches = ChoosingSwitches(c, named);
        s += (s.empty() ? L"one with " : L"; one with ") + DescribeIdentity(c) +
             (switches.empty() ? std::wstring(L" (not told from another of that name: unplug all but one)")
                               : L" (choose it with " + switches + L")");
    }
    return s;
}

std::wstring Wanted(const UsbTarget& t) {
    std::wstring s;
    if (!t.strSerial.empty()) s = L"the serial number \"" + t.strSerial + L"\"";
    if (!t.strLocation.empty()) s += (s.empty() ? L"" : L" and ") + (L"the location \"" + t.strLocation + L"\"");
    return s;
}

std::wstring Hex4(uint16_t n) {
    wchar_t s[8];
    swprintf(s, 8, L"%04X", n);
    return s;
}

// How the board that was detached may come back in DFU mode.
enum class Sameness { Not, Possible, Sure };

// Sure: a DFU-mode device of the same vendor with the location and the
// serial number both known and equal (its product ID may differ: many
// boards have a DFU-mode product ID of their own). Possible: the same
// vendor, nothing known that differs, but not both to compare. Whatever
// differs where both sides know it makes it another board.
Sameness Compare(const UsbCandidate& before, const UsbCandidate& after) {
    if (after.nProtocol != 2 || !before.nVendor || after.nVendor != before.nVendor) return Sameness::Not;
    const bool bLocation = !before.strLocation.empty() && !after.strLocation.empty();
    const bool bSerial = !before.strSerial.empty() && !after.strSerial.empty();
    if (bLocation && !SameText(before.strLocation, after.strLocation)) return Sameness::Not;
    if (bSerial && !SameText(before.strSerial, after.strSerial)) return Sameness::Not;
    return bLocation && bSerial ? Sameness::Sure : Sameness::Possible;
}

// The instance IDs of the devices in DFU mode now, but the board's own: none
// of them is the board once it comes back.
std::vector<std::wstring> DfuModeIds(IUsbSystem& system, const UsbCandidate& board) {
    std::vector<std::wstring> ids;
    for (const UsbCandidate& c : system.ListDfuDevices())
        if (c.nProtocol == 2 && !SameText(c.strInstanceId, board.strInstanceId)) ids.push_back(c.strInstanceId);
    return ids;
}

// Waits (bounded, Cancel heard) for the board to come back in DFU mode: the
// one device that is surely it, or else the one new device that may be it.
// Never a device that was in DFU mode before the detach (those in before).
// Two that may be it: NotFound naming both, and nothing is taken.
DownloadResult AwaitDfuMode(IUsbSystem& system, IClock& clock, IHostEvents& events, const UsbCandidate& board,
                            const std::vector<std::wstring>& before, uint32_t nWaitMs, UsbCandidate& found) {
    const uint64_t deadline = clock.NowMs() + nWaitMs;
    while (clock.NowMs() < deadline) {
        if (events.IsCancelled()) return {Outcome::Cancelled, L"Cancelled before the download began."};
        clock.SleepMs(200);
        std::vector<UsbCandidate> sure, possible;
        for (UsbCandidate& c : system.ListDfuDevices()) {
            bool bOld = false;
            for (const std::wstring& id : before) bOld = bOld || SameText(id, c.strInstanceId);
            const Sameness e = bOld ? Sameness::Not : Compare(board, c);
            if (e != Sameness::Not) (e == Sameness::Sure ? sure : possible).push_back(std::move(c));
        }
        const std::vector<UsbCandidate>& pool = sure.empty() ? possible : sure;
        if (pool.size() == 1) {
            found = pool.front();
            return {Outcome::Done, L""};
        }
        if (pool.size() > 1) {
            std::wstring names;
            for (const UsbCandidate& c : pool)
                names += (names.empty() ? L"" : L"; ") + c.strName + L" (VID_" + Hex4(c.nVendor) + L"&PID_" +
                         Hex4(c.nProduct) + L", " + DescribeIdentity(c) + L")";
            return {Outcome::NotFound, L"After its restart " + std::to_wstring(pool.size()) +
                                           L" devices came up in DFU mode that may each be " + board.strName +
                                           L": " + names + L". Nothing was written. Unplug the other DFU "
                                           L"devices, then try again."};
        }
    }
    return {Outcome::NotFound, L"The device " + board.strName + L" did not come back in DFU mode within " +
                                   std::to_wstring(nWaitMs / 1000) +
                                   L" seconds: unplug it, plug it in again, then try again."};
}

// A board's name for its download lock: the same before and after a detach
// (its vendor, and its serial number, else where it is plugged in).
std::wstring BoardLockName(const UsbCandidate& c) {
    return L"VID_" + Hex4(c.nVendor) + L" " +
           (!c.strSerial.empty() ? L"serial " + c.strSerial
            : !c.strLocation.empty() ? L"at " + c.strLocation : c.strInstanceId);
}

// Brings a run-time device into DFU mode: DFU_DETACH, a USB reset unless it
// detaches by itself, then the same board opened again in DFU mode. A
// DETACH whose answer was lost (a device that leaves at once) counts if the
// board comes back. A restart refused (on Windows only administrators may
// restart a device; Wine cannot) is asked of the person: unplug the board
// and plug it in again, waited for kReplugMs with Cancel heard.
DownloadResult DetachAndReopen(IUsbSystem& system, IClock& clock, IHostEvents& events, UsbTransfer& transfer,
                               const DeviceReport& report, UsbCandidate& device, OpenedDevice& opened) {
    const std::vector<std::wstring> before = DfuModeIds(system, device);
    HostResult detach = Detach(transfer, clock, report);
    const bool bUnanswered = detach.eOutcome == Outcome::LinkFailed;
    if (detach.eOutcome != Outcome::Done && !bUnanswered) return FromHost(detach);
    opened.Reset();
    uint32_t nWaitMs = kReappearMs + report.nDetachTimeout;
    if (!report.WillDetach() && !system.ResetDevice(device.strInstanceId)) {
        events.OnNotice(Utf8(L"Unplug " + device.strName + L" and plug it in again: it was asked to enter DFU "
                               L"mode and needs a restart the wizard may not give it. The wizard waits for it for " +
                               std::to_wstring(kReplugMs / 1000) + L" seconds."));
        nWaitMs = kReplugMs;
    }
    UsbCandidate back;
    DownloadResult found = AwaitDfuMode(system, clock, events, device, before, nWaitMs, back);
    if (found.eOutcome != Outcome::Done && bUnanswered)
        found.strMessage = Utf16(detach.strMessage) + L" " + found.strMessage;
    if (found.eOutcome != Outcome::Done) return found;
    device = std::move(back);
    return Open(system, device, opened);
}

}  // namespace

std::unique_lock<std::mutex> LockDeviceEnumeration() { return std::unique_lock<std::mutex>(g_enumeration); }

void ParseHardwareId(const wchar_t* pszId, uint16_t& nVendor, uint16_t& nProduct) {
    nVendor = nProduct = 0;
    if (!pszId) return;
    const wchar_t* pVid = wcsstr(pszId, L"VID_");
    if (pVid) nVendor = static_cast<uint16_t>(wcstoul(pVid + 4, nullptr, 16));
    const wchar_t* pPid = wcsstr(pVid ? pVid : pszId, L"PID_");
    if (pPid) nProduct = static_cast<uint16_t>(wcstoul(pPid + 4, nullptr, 16));
}

std::wstring SerialFromInstanceId(const std::wstring& strInstanceId) {
    // USB\VID_xxxx&PID_xxxx\SERIAL: the part after the second backslash.
    const size_t nFirst = strInstanceId.find(L'\\');
    const size_t nSecond = nFirst == std::wstring::npos ? nFirst : strInstanceId.find(L'\\', nFirst + 1);
    if (nSecond == std::wstring::npos) return L"";
    std::wstring serial = strInstanceId.substr(nSecond + 1);
    if (serial.find_first_of(L"&\\") != std::wstring::npos) return L"";
    return serial;
}

std::wstring DescribeIdentity(const UsbCandidate& c) {
    return (c.strSerial.empty() ? std::wstring(L"no serial number") : L"serial number " + c.strSerial) +
           (c.strLocation.empty() ? std::wstring(L", location unknown") : L", at " + c.strLocation);
}

DownloadResult SelectDevice(const std::vector<UsbCandidate>& present, const UsbTarget& target,
                            UsbCandidate& chosen) {
    std::vector<UsbCandidate> named, matching;
    for (const UsbCandidate& c : present)
        if (c.strName == target.strName) named.push_back(c);
    if (named.empty())
        return {Outcome::NotFound, L"There is no DFU device named \"" + target.strName + L"\": is it plugged in?"};
    for (const UsbCandidate& c : named)
        if (Matches(c, target)) matching.push_back(c);
    if (matching.size() == 1) {
        chosen = matching.front();
        return {Outcome::Done, L""};
    }
    if (matching.empty())
        return {Outcome::NotFound, L"No DFU device named \"" + target.strName + L"\" has " + Wanted(target) +
                                       L". Present under that name: " + ListNamed(named) + L"."};
    const std::wstring wanted = Wanted(target);
    return {Outcome::NotFound, std::to_wstring(matching.size()) + L" devices are named \"" + target.strName + L"\"" +
                                   (wanted.empty() ? L"" : L" and have " + wanted) + L": " + ListNamed(matching) +
                                   L". Add the switch that chooses one after /usb \"" + target.strName +
                                   L"\", or unplug all but one, then try again."};
}

std::vector<UsbTarget> TellApart(IUsbSystem& system, const std::vector<std::wstring>& names) {
    std::vector<UsbTarget> targets;
    std::vector<std::wstring> shared;
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j)
            if (names[i] == names[j]) shared.push_back(names[i]);
    if (shared.empty()) {
        for (const std::wstring& name : names) targets.push_back({name});
        return targets;
    }
    const std::vector<UsbCandidate> present = system.ListDfuDevices();
    std::vector<std::wstring> told;  // the shared names already given their devices
    for (const std::wstring& name : names) {
        size_t nPresent = 0;
        for (const UsbCandidate& c : present) nPresent += c.strName == name;
        if (nPresent == 0 || std::find(shared.begin(), shared.end(), name) == shared.end()) {
            targets.push_back({name});
            continue;
        }
        if (std::find(told.begin(), told.end(), name) != told.end()) continue;
        told.push_back(name);
        for (const UsbCandidate& c : present)
            if (c.strName == name) targets.push_back({c.strName, c.strSerial, c.strLocation});
    }
    return targets;
}

TransferStatus UsbTransfer::Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone, const ReplyWait& wait) {
    // WinUSB's control transfer cannot be given up half-way: it waits the whole time.
    const uint32_t nTimeoutMs = wait.TotalMs();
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
            if (!m_system.SetTimeout(m_hUsb, nTimeoutMs)) return StatusOf(m_system.LastError());
            m_nTimeoutMs = nTimeoutMs;
        }
        bOk = m_system.ControlTransfer(m_hUsb, setup, pData, n);
    }
    if (!bOk) return StatusOf(m_system.LastError());
    nDone = std::min<size_t>(n, setup.wLength);
    return TransferStatus::Ok;
}

namespace {

// Finds the target, opens it and brings a run-time device into DFU mode
// (taking only the same board back); Done with it opened in DFU mode.
DownloadResult ReachDfuMode(IUsbSystem& system, IClock& clock, const UsbTarget& target, IHostEvents& events,
                            UsbCandidate& device, OpenedDevice& opened, bool* pDetached = nullptr) {
    DownloadResult found = SelectDevice(system.ListDfuDevices(), target, device);
    if (found.eOutcome != Outcome::Done) return found;
    // Taken before the board is opened: two wizards writing one board at once
    // leave it erased with neither file.
    if (!TakeDeviceLock(L"usb", BoardLockName(device), opened.lock))
        return {Outcome::NotFound, L"The device " + device.strName + L" is in use by another download. Nothing was "
                                   L"sent to it; let that download finish, then try again."};
    DownloadResult open = Open(system, device, opened);
    if (open.eOutcome != Outcome::Done) return open;
    UsbTransfer transfer(system, opened.hUsb);
    HostResult probe = Probe(transfer, clock);
    if (probe.eOutcome != Outcome::Done) return FromHost(probe);
    if (pDetached) *pDetached = probe.device.bRuntimeMode;
    if (probe.device.bRuntimeMode) return DetachAndReopen(system, clock, events, transfer, probe.device, device, opened);
    return {Outcome::Done, L""};
}

// Reaches the target in DFU mode, then lets step run its transfer there.
template <typename Step>
DownloadResult InDfuMode(IUsbSystem& system, IClock& clock, const UsbTarget& target, IHostEvents& events,
                         Step step) {
    UsbCandidate device;
    OpenedDevice opened(system);
    bool bDetached = false;
    DownloadResult reached = ReachDfuMode(system, clock, target, events, device, opened, &bDetached);
    reached.bLeftInDfuMode = bDetached;
    if (reached.eOutcome != Outcome::Done) return reached;
    UsbTransfer transfer(system, opened.hUsb);
    DownloadResult result = FromHost(step(transfer));
    // Reading changes no memory, but the board was switched out of its firmware for it.
    result.bLeftInDfuMode = bDetached;
    return result;
}

}  // namespace

DownloadResult DownloadOverUsb(IUsbSystem& system, IClock& clock, const UsbTarget& target,
                               const FirmwareImage& image, IHostEvents& events, IBackupKeeper* pKeeper) {
    UsbCandidate device;
    OpenedDevice opened(system);
    DownloadResult reached = ReachDfuMode(system, clock, target, events, device, opened);
    if (reached.eOutcome != Outcome::Done) return reached;
    UsbTransfer transfer(system, opened.hUsb);
    DownloadResult result = FromHost(Download(transfer, clock, image, events, pKeeper));
    // A device that waits for a reset to run the firmware gets the restart
    // the wizard already has for a detach.
    if (result.eOutcome == Outcome::Done && result.eEnd == DeviceEnd::WaitsForReset) {
        opened.Reset();
        if (system.ResetDevice(device.strInstanceId)) {
            result.eEnd = DeviceEnd::Restarts;
            result.strMessage += L" The wizard restarted it to run the new firmware.";
        } else {
            result.strMessage += L" It could not be restarted from here: unplug it and plug it in again to start the "
                                 L"new firmware.";
        }
    }
    return result;
}

DownloadResult ReadOverUsb(IUsbSystem& system, IClock& clock, const UsbTarget& target, IHostEvents& events,
                           FirmwareImage& memory, int nPlainAlternate) {
    return InDfuMode(system, clock, target, events, [&](UsbTransfer& transfer) {
        return ReadDevice(transfer, clock, events, memory, nPlainAlternate);
    });
}

DownloadResult VerifyOverUsb(IUsbSystem& system, IClock& clock, const UsbTarget& target, const FirmwareImage& image,
                             IHostEvents& events) {
    return InDfuMode(system, clock, target, events,
                     [&](UsbTransfer& transfer) { return Verify(transfer, clock, image, events); });
}

// ---- the real system calls ----

std::vector<UsbCandidate> WinUsbSystem::ListDfuDevices() {
    std::lock_guard<std::mutex> turn(g_enumeration);
    std::vector<UsbCandidate> list;
    UniqueDevInfo set(SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (!set) return list;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &device); ++i) {
        std::vector<wchar_t> ids = dfu::ReadDeviceProperty(set.get(), device, SPDRP_COMPATIBLEIDS);
        uint8_t nProtocol = 0;
        bool bDfu = false;
        for (const wchar_t* p = ids.data(); !ids.empty() && *p; p += wcslen(p) + 1)
            if (dfu::IsDfuCompatibleId(p, &nProtocol)) {
                bDfu = true;
                break;
            }
        if (!bDfu) continue;
        UsbCandidate c;
        c.nProtocol = nProtocol;
        std::vector<wchar_t> name = dfu::ReadDeviceProperty(set.get(), device, SPDRP_FRIENDLYNAME);
        if (name.empty() || !name[0]) name = dfu::ReadDeviceProperty(set.get(), device, SPDRP_DEVICEDESC);
        if (name.empty() || !name[0]) continue;
        c.strName = name.data();
        std::vector<wchar_t> service = dfu::ReadDeviceProperty(set.get(), device, SPDRP_SERVICE);
        if (!service.empty()) c.strService = service.data();
        std::vector<wchar_t> location = dfu::ReadDeviceProperty(set.get(), device, SPDRP_LOCATION_INFORMATION);
        if (!location.empty()) c.strLocation = location.data();
        std::vector<wchar_t> hardware = dfu::ReadDeviceProperty(set.get(), device, SPDRP_HARDWAREID);
        if (!hardware.empty()) ParseHardwareId(hardware.data(), c.nVendor, c.nProduct);
        wchar_t id[kMaxDeviceId] = {};
        if (SetupDiGetDeviceInstanceIdW(set.get(), &device, id, kMaxDeviceId, nullptr)) c.strInstanceId = id;
        c.strSerial = SerialFromInstanceId(c.strInstanceId);
        c.interfaceGuids = ReadInterfaceGuids(set.get(), device);
        list.push_back(std::move(c));
    }
    return list;
}

namespace {

// The path of the device's present interface of that class; empty when it
// has none.
std::wstring InterfacePath(const GUID& guid, const std::wstring& strInstanceId) {
    std::lock_guard<std::mutex> turn(g_enumeration);
    UniqueDevInfo set(SetupDiGetClassDevsW(&guid, strInstanceId.c_str(), nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set) return L"";
    SP_DEVICE_INTERFACE_DATA iface;
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &guid, 0, &iface)) return L"";
    DWORD nBytes = 0;
    SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, nullptr, 0, &nBytes, nullptr);
    if (nBytes < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return L"";
    std::vector<uint8_t> buffer(nBytes);
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, pDetail, nBytes, nullptr, nullptr)) return L"";
    return pDetail->DevicePath;
}

}  // namespace

HANDLE WinUsbSystem::OpenInterface(const GUID& guid, const std::wstring& strInstanceId) {
    // The path first, its device set gone before CreateFile: destroying the
    // set clears the error that CreateFile leaves for the caller's sentence.
    const std::wstring path = InterfacePath(guid, strInstanceId);
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // WinUSB takes only handles opened for overlapped I/O.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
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
    return WinUsb_SetPipePolicy(hUsb, 0x00, PIPE_TRANSFER_TIMEOUT, sizeof n, &n) != FALSE;
}

bool WinUsbSystem::ControlTransfer(WinUsbHandle hUsb, const SetupPacket& setup, uint8_t* pData, uint32_t& nDone) {
    WINUSB_SETUP_PACKET packet = {setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
    ULONG n = 0;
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

HostResult ProbeOverUsb(IUsbSystem& system, IClock& clock, const UsbTarget& target) {
    UsbCandidate device;
    DownloadResult open = SelectDevice(system.ListDfuDevices(), target, device);
    OpenedDevice opened(system);
    if (open.eOutcome == Outcome::Done) open = Open(system, device, opened);
    if (open.eOutcome != Outcome::Done) {
        HostResult fail;
        fail.eOutcome = open.eOutcome;
        fail.strMessage = Utf8(open.strMessage);
        return fail;
    }
    UsbTransfer transfer(system, opened.hUsb);
    return Probe(transfer, clock);
}

}  // namespace quenwick
