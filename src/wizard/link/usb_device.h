// USB through WinUSB: the device named on the command line found as the
// engine finds it, opened through its WinUSB interface, and its control
// transfers made with WinUsb_ControlTransfer. Every system call goes through
// IUsbSystem, so the tests drive this layer against a double of those calls.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "wizard/core/dfu_host.h"
#include "wizard/shared/request.h"

namespace quenwick {

// One present USB device with a DFU compatible ID.
struct UsbCandidate {
    std::wstring strName;        // friendly name, or else the description: what the menu shows
    std::wstring strInstanceId;  // the device's instance ID
    std::wstring strService;     // its driver's service ("WinUSB" when it can be opened here)
    std::wstring strLocation;    // where it is plugged in (hub and port), if known
    std::wstring strSerial;      // its USB serial number, empty when it has none (SerialFromInstanceId)
    std::vector<GUID> interfaceGuids;  // its DeviceInterfaceGUIDs
    uint16_t nVendor = 0;        // from its hardware ID, 0 when unknown
    uint16_t nProduct = 0;       // from its hardware ID, 0 when unknown
    uint8_t nProtocol = 0;       // from its compatible ID: 1 run-time, 2 DFU mode, 0 unknown
};

// The device a run is told to use: its name as the menu shows it, and, to
// tell it from others of the same name, its serial number or its location
// (either may be empty: not given). Both compare without regard to case, as
// Windows compares device IDs.
struct UsbTarget {
    std::wstring strName;
    std::wstring strSerial;
    std::wstring strLocation;
};

// The vendor and product from a hardware ID "USB\VID_xxxx&PID_xxxx...";
// each 0 when the ID does not carry it.
void ParseHardwareId(const wchar_t* pszId, uint16_t& nVendor, uint16_t& nProduct);

// The serial number from an instance ID "USB\VID_xxxx&PID_xxxx\SERIAL": its
// last part, unless that holds an '&' (the form Windows makes up for a device
// without a serial number, unique only on its port). Empty when there is none.
std::wstring SerialFromInstanceId(const std::wstring& strInstanceId);

using WinUsbHandle = void*;

class IUsbSystem {
public:
    virtual ~IUsbSystem() = default;
    virtual std::vector<UsbCandidate> ListDfuDevices() = 0;
    // The path of the device's interface of that class (SetupAPI), opened for
    // overlapped I/O; INVALID_HANDLE_VALUE on failure (LastError says why).
    virtual HANDLE OpenInterface(const GUID& guid, const std::wstring& strInstanceId) = 0;
    virtual bool Initialize(HANDLE hFile, WinUsbHandle* phUsb) = 0;
    virtual bool SetTimeout(WinUsbHandle hUsb, uint32_t nMs) = 0;
    virtual bool ControlTransfer(WinUsbHandle hUsb, const SetupPacket& setup, uint8_t* pData, uint32_t& nDone) = 0;
    virtual bool GetDescriptor(WinUsbHandle hUsb, uint8_t nType, uint8_t nIndex, uint16_t nLanguage, uint8_t* pData,
                               uint32_t nLength, uint32_t& nDone) = 0;
    virtual bool SetAlternate(WinUsbHandle hUsb, uint8_t nAlternate) = 0;
    virtual void Free(WinUsbHandle hUsb) = 0;
    virtual void Close(HANDLE hFile) = 0;
    // Restarts the device, which makes it enumerate anew (the USB reset a
    // device that does not detach by itself needs after DFU_DETACH).
    virtual bool ResetDevice(const std::wstring& strInstanceId) = 0;
    virtual DWORD LastError() = 0;
};

// One enumeration of the system's devices at a time in this process: Wine's
// SetupAPI is not safe for two at once. The engine's lists take it too.
std::unique_lock<std::mutex> LockDeviceEnumeration();

// The real calls: SetupAPI, CreateFile, WinUSB.
class WinUsbSystem : public IUsbSystem {
public:
    std::vector<UsbCandidate> ListDfuDevices() override;
    HANDLE OpenInterface(const GUID& guid, const std::wstring& strInstanceId) override;
    bool Initialize(HANDLE hFile, WinUsbHandle* phUsb) override;
    bool SetTimeout(WinUsbHandle hUsb, uint32_t nMs) override;
    bool ControlTransfer(WinUsbHandle hUsb, const SetupPacket& setup, uint8_t* pData, uint32_t& nDone) override;
    bool GetDescriptor(WinUsbHandle hUsb, uint8_t nType, uint8_t nIndex, uint16_t nLanguage, uint8_t* pData,
                       uint32_t nLength, uint32_t& nDone) override;
    bool SetAlternate(WinUsbHandle hUsb, uint8_t nAlternate) override;
    void Free(WinUsbHandle hUsb) override;
    void Close(HANDLE hFile) override;
    bool ResetDevice(const std::wstring& strInstanceId) override;
    DWORD LastError() override { return GetLastError(); }
};

// The most data WinUSB carries in one control transfer.
constexpr size_t kWinUsbMaxControl = 4096;

// Control transfers over one opened WinUSB interface. SET_INTERFACE and
// GET_DESCRIPTOR go to WinUSB's own calls for them.
class UsbTransfer : public IControlTransfer {
public:
    UsbTransfer(IUsbSystem& system, WinUsbHandle hUsb) : m_system(system), m_hUsb(hUsb) {}
    TransferStatus Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone, const ReplyWait& wait) override;
    // WinUSB carries at most 4,096 bytes in one control transfer.
    size_t MaxDataStage() const override { return kWinUsbMaxControl; }

private:
    IUsbSystem& m_system;
    WinUsbHandle m_hUsb;
    uint32_t m_nTimeoutMs = 0;  // the pipe's time limit as last set
};

// Waits (bounded) for a device in DFU mode after a detach; the time limit.
constexpr uint32_t kReappearMs = 10000;
// How long a person is given to unplug a board and plug it in again.
constexpr uint32_t kReplugMs = 60000;

// The one present device the target names, by name and then by the serial
// number and location where given. Done with it in chosen; otherwise
// NotFound with a sentence that names each device of that name (its serial
// number and location) and the switch that chooses it.
DownloadResult SelectDevice(const std::vector<UsbCandidate>& present, const UsbTarget& target,
                            UsbCandidate& chosen);

// The devices a list offers, from the engine's names in its order: a name
// that several share becomes one target per present device of that name,
// with its serial number and location (a name the system no longer lists
// stays as it is). The system is asked only when a name is shared.
std::vector<UsbTarget> TellApart(IUsbSystem& system, const std::vector<std::wstring>& names);

// How one device is told from others of its name, for lists and sentences:
// "serial number A1, at Port_#0001.Hub_#0002" ("no serial number",
// "location unknown" where it has none).
std::wstring DescribeIdentity(const UsbCandidate& c);

// Finds the target, opens it, brings a run-time device into DFU mode (taking
// only the same board back, see usb_device.cpp) and downloads the image,
// keeping what it erases first where a keeper is given.
DownloadResult DownloadOverUsb(IUsbSystem& system, IClock& clock, const UsbTarget& target,
                               const FirmwareImage& image, IHostEvents& events, IBackupKeeper* pKeeper = nullptr);

// As DownloadOverUsb, then reads the device's whole readable memory (ReadDevice).
DownloadResult ReadOverUsb(IUsbSystem& system, IClock& clock, const UsbTarget& target, IHostEvents& events,
                           FirmwareImage& memory, int nPlainAlternate = -1);

// As DownloadOverUsb, then compares the device with the image (Verify).
DownloadResult VerifyOverUsb(IUsbSystem& system, IClock& clock, const UsbTarget& target, const FirmwareImage& image,
                             IHostEvents& events);

// Finds the target as DownloadOverUsb does and reads what it is; changes
// nothing on it (a device in run-time mode is not detached).
HostResult ProbeOverUsb(IUsbSystem& system, IClock& clock, const UsbTarget& target);

}  // namespace quenwick
