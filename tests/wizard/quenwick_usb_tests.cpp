// The WinUSB layer against a double of the system's calls (Wine's WinUSB is a
// stub): which device is taken, in which order the calls come, which setup
// packets go out, and what each failure of the system ends in. Behind the
// double the simulated device answers the DFU-mode device's requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dfu_device.h"
#include "link_server.h"
#include "wizard/usb_device.h"

namespace {

using namespace quenwick;

// {C2C0D4E4-1F3B-4E1A-9E3C-5A0B3F2D1C00}: a WinUSB interface class for the tests.
const GUID kGuid = {0xC2C0D4E4, 0x1F3B, 0x4E1A, {0x9E, 0x3C, 0x5A, 0x0B, 0x3F, 0x2D, 0x1C, 0x00}};

// A run-time device (protocol 1) that takes DFU_DETACH.
std::vector<uint8_t> RuntimeDescriptor(uint8_t type, uint8_t nAttributes) {
    if (type == 1) return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x50, 0x1D, 0x88, 0x60, 0x00, 0x01, 0, 0, 0, 1};
    if (type == 2)
        return {9, 2, 27, 0, 1, 1, 0, 0x80, 50,                // configuration
                9, 4, 0, 0, 0, 0xFE, 0x01, 0x01, 0,              // interface: DFU, run-time protocol
                9, 0x21, nAttributes, 0xE8, 0x03, 0x00, 0x04, 0x1A, 0x01};  // functional
    if (type == 3) return {4, 3, 0x09, 0x04};
    return {};
}

class WinUsbDouble : public IUsbSystem {
public:
    std::vector<UsbCandidate> candidates;      // what ListDfuDevices answers
    std::vector<UsbCandidate> afterReset;      // what it answers once the run-time device left
    std::unique_ptr<dfusim::Device> device;    // the DFU-mode device behind the interface
    bool bRuntime = false;                     // the first device opened is the run-time one
    uint8_t nRuntimeAttributes = 0x0B;
    std::vector<std::string> calls;
    DWORD nError = 0;
    // Injected failures.
    DWORD nOpenError = 0, nInitializeError = 0;
    int nFailTransferAt = 0;  // the Nth control transfer (from 1) and all after it fail ...
    DWORD nTransferError = 0;  // ... with this error
    int nOpen = 0, nFree = 0, nClose = 0, nTransfers = 0;
    bool bDetached = false;

    std::vector<UsbCandidate> ListDfuDevices() override {
        calls.push_back("List");
        return bDetached ? afterReset : candidates;
    }
    HANDLE OpenInterface(const GUID& guid, const std::wstring& id) override {
        calls.push_back("Open " + std::string(id.begin(), id.end()));
        if (nOpenError || guid != kGuid) {
            nError = nOpenError ? nOpenError : ERROR_FILE_NOT_FOUND;
            return INVALID_HANDLE_VALUE;
        }
        ++nOpen;
        return reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x100 + nOpen));
    }
    bool Initialize(HANDLE, WinUsbHandle* ph) override {
        calls.push_back("Initialize");
        if (nInitializeError) {
            nError = nInitializeError;
            return false;
        }
        *ph = reinterpret_cast<WinUsbHandle>(static_cast<intptr_t>(0x200 + nOpen));
        return true;
    }
    bool SetTimeout(WinUsbHandle, uint32_t) override { return true; }
    bool Answer(const SetupPacket& s, uint8_t* p, uint32_t& n) {
        n = 0;
        if (nFailTransferAt && ++nTransfers >= nFailTransferAt) {
            nError = nTransferError;
            return false;
        }
        if (bRuntime && !bDetached) {
            if (s.bmRequestType == 0x80 && s.bRequest == 6) {
                std::vector<uint8_t> d = RuntimeDescriptor(static_cast<uint8_t>(s.wValue >> 8), nRuntimeAttributes);
                n = static_cast<uint32_t>(std::min<size_t>(d.size(), s.wLength));
                std::copy(d.begin(), d.begin() + n, p);
                return true;
            }
            if (s.bmRequestType == 0x21 && s.bRequest == 0) return true;  // DFU_DETACH
            nError = ERROR_GEN_FAILURE;
            return false;
        }
        std::vector<uint8_t> data, reply;
        if (!(s.bmRequestType & 0x80)) data.assign(p, p + s.wLength);
        dfusim::Device::Answer a = device->Handle(s, data, reply);
        if (a == dfusim::Device::Answer::Silent) {
            nError = ERROR_SEM_TIMEOUT;
            return false;
        }
        if (a == dfusim::Device::Answer::Stalled) {
            nError = ERROR_GEN_FAILURE;
            return false;
        }
        n = static_cast<uint32_t>(std::min<size_t>(reply.size(), s.wLength));
        std::copy(reply.begin(), reply.begin() + n, p);
        return true;
    }
    bool ControlTransfer(WinUsbHandle, const SetupPacket& s, uint8_t* p, uint32_t& n) override {
        char line[64];
        snprintf(line, sizeof line, "Control %02X %02X %04X %04X %04X", s.bmRequestType, s.bRequest, s.wValue,
                 s.wIndex, s.wLength);
        calls.push_back(line);
        return Answer(s, p, n);
    }
    bool GetDescriptor(WinUsbHandle, uint8_t type, uint8_t index, uint16_t lang, uint8_t* p, uint32_t len,
                       uint32_t& n) override {
        calls.push_back("GetDescriptor " + std::to_string(type) + " " + std::to_string(index));
        SetupPacket s{0x80, 6, static_cast<uint16_t>(type << 8 | index), lang, static_cast<uint16_t>(len)};
        return Answer(s, p, n);
    }
    bool SetAlternate(WinUsbHandle, uint8_t alt) override {
        calls.push_back("SetAlternate " + std::to_string(alt));
        uint32_t n = 0;
        return Answer(SetupPacket{0x01, 11, alt, 0, 0}, nullptr, n);
    }
    void Free(WinUsbHandle) override {
        calls.push_back("Free");
        ++nFree;
    }
    void Close(HANDLE) override {
        calls.push_back("Close");
        ++nClose;
        // The run-time device leaves for DFU mode once detached and let go.
        if (bRuntime && Contains("Control 21 00") && (nRuntimeAttributes & 8)) bDetached = true;
    }
    bool ResetDevice(const std::wstring& id) override {
        calls.push_back("Reset " + std::string(id.begin(), id.end()));
        bDetached = true;
        return true;
    }
    DWORD LastError() override { return nError; }

    bool Contains(const std::string& prefix) const {
        for (const std::string& c : calls)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

UsbCandidate Candidate(const wchar_t* name, const wchar_t* id, uint8_t protocol = 2) {
    UsbCandidate c;
    c.strName = name;
    c.strInstanceId = id;
    c.strService = L"WinUSB";
    c.strLocation = L"Port_#0002.Hub_#0001";
    c.interfaceGuids = {kGuid};
    c.nVendor = 0x1209;
    c.nProtocol = protocol;
    return c;
}

FirmwareImage PlainImage(size_t n) {
    FirmwareImage image;
    for (size_t i = 0; i < n; ++i) image.plain.push_back(static_cast<uint8_t>(i * 7 + 3));
    return image;
}

struct UsbRun : ::testing::Test {
    WinUsbDouble usb;
    dfusim::FakeClock clock;
    IHostEvents events;
    void SetUp() override {
        usb.candidates = {Candidate(L"Other board", L"USB\\VID_1234&PID_0001\\1"),
                          Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\A1")};
        usb.device = std::make_unique<dfusim::Device>(dfusim::DeviceConfig{}, &clock);
    }
    DownloadResult Run(const FirmwareImage& image) {
        return DownloadOverUsb(usb, clock, L"Halvik Marivex", image, events);
    }
};

TEST_F(UsbRun, DownloadsThroughWinUsbInOrderAndGivesEveryHandleBack) {
    FirmwareImage image = PlainImage(5000);
    DownloadResult r = Run(image);
    ASSERT_EQ(r.eOutcome, Outcome::Done) << std::string(r.strMessage.begin(), r.strMessage.end());
    EXPECT_TRUE(r.bReadBack);
    EXPECT_EQ(usb.device->PlainFirmware(), image.plain);
    EXPECT_TRUE(usb.device->Violations().empty());
    // The named device, opened by its interface class, then WinUSB on it.
    ASSERT_GE(usb.calls.size(), 4u);
    EXPECT_EQ(usb.calls[0], "List");
    EXPECT_EQ(usb.calls[1], "Open USB\\VID_1209&PID_2001\\A1");
    EXPECT_EQ(usb.calls[2], "Initialize");
    EXPECT_EQ(usb.calls[3], "GetDescriptor 1 0");
    EXPECT_EQ(usb.calls[usb.calls.size() - 2], "Free");
    EXPECT_EQ(usb.calls.back(), "Close");
    // Every request through WinUsb_ControlTransfer is a DFU class request to
    // its interface; the standard ones went to WinUSB's own calls.
    int nBlocks = 0;
    for (const std::string& c : usb.calls) {
        if (c.rfind("Control ", 0) != 0) continue;
        EXPECT_TRUE(c.rfind("Control 21 ", 0) == 0 || c.rfind("Control A1 ", 0) == 0) << c;
        EXPECT_EQ(c.substr(19, 4), "0000") << c;  // wIndex: interface 0
        if (c.rfind("Control 21 01 ", 0) == 0 && c.substr(24) != "0000") ++nBlocks;
    }
    EXPECT_EQ(nBlocks, 5);  // 5000 bytes in blocks of 1024
    EXPECT_EQ(usb.nOpen, usb.nClose);
    EXPECT_EQ(usb.nFree, 1);
}

TEST_F(UsbRun, EachFailureOfTheSystemEndsInItsOutcome) {
    struct Case {
        const char* what;
        void (*arrange)(WinUsbDouble&);
        Outcome outcome;
        const wchar_t* words;
    } cases[] = {
        {"no such name", [](WinUsbDouble& u) { u.candidates.pop_back(); }, Outcome::NotFound,
         L"no DFU device named \"Halvik Marivex\""},
        {"two of that name", [](WinUsbDouble& u) { u.candidates.push_back(u.candidates.back()); }, Outcome::NotFound,
         L"2 devices are named"},
        {"another driver", [](WinUsbDouble& u) { u.candidates.back().strService = L"usbser"; }, Outcome::NotFound,
         L"the driver \"usbser\", not WinUSB: in Device Manager"},
        {"no driver", [](WinUsbDouble& u) { u.candidates.back().strService.clear(); }, Outcome::NotFound,
         L"has no driver, not WinUSB"},
        {"no interface class", [](WinUsbDouble& u) { u.candidates.back().interfaceGuids.clear(); }, Outcome::NotFound,
         L"no DeviceInterfaceGUIDs"},
        {"in use", [](WinUsbDouble& u) { u.nOpenError = ERROR_ACCESS_DENIED; }, Outcome::NotFound,
         L"in use by another program"},
        {"WinUSB refuses", [](WinUsbDouble& u) { u.nInitializeError = ERROR_NOT_SUPPORTED; }, Outcome::NotFound,
         L"WinUSB cannot use the device"},
        {"silent from the 10th transfer",
         [](WinUsbDouble& u) {
             u.nFailTransferAt = 10;
             u.nTransferError = ERROR_SEM_TIMEOUT;
         },
         Outcome::LinkFailed, L""},
        {"unplugged at the 12th transfer",
         [](WinUsbDouble& u) {
             u.nFailTransferAt = 12;
             u.nTransferError = ERROR_DEVICE_NOT_CONNECTED;
         },
         Outcome::LinkFailed, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WinUsbDouble fresh;
        fresh.candidates = usb.candidates;
        fresh.device = std::make_unique<dfusim::Device>(dfusim::DeviceConfig{}, &clock);
        c.arrange(fresh);
        DownloadResult r = DownloadOverUsb(fresh, clock, L"Halvik Marivex", PlainImage(3000), events);
        EXPECT_EQ(r.eOutcome, c.outcome) << std::string(r.strMessage.begin(), r.strMessage.end());
        EXPECT_NE(r.strMessage.find(c.words), std::wstring::npos)
            << std::string(r.strMessage.begin(), r.strMessage.end());
        EXPECT_EQ(fresh.nOpen, fresh.nClose);
        EXPECT_LE(fresh.nFree, fresh.nOpen);
        if (c.outcome == Outcome::NotFound) EXPECT_TRUE(fresh.device->PlainFirmware().empty());
    }
}

// A device running its application gets DFU_DETACH; one that does not detach
// by itself is then reset; the download goes to the device that comes back
// in DFU mode.
TEST_F(UsbRun, ARunTimeDeviceIsDetachedResetAndDownloadedInDfuMode) {
    for (uint8_t attributes : {uint8_t(0x03), uint8_t(0x0B)}) {
        SCOPED_TRACE(attributes);
        WinUsbDouble fresh;
        fresh.candidates = {Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_6088\\A1", 1)};
        fresh.afterReset = {Candidate(L"Halvik Marivex DFU", L"USB\\VID_1209&PID_2001\\A1", 2)};
        fresh.bRuntime = true;
        fresh.nRuntimeAttributes = attributes;
        fresh.device = std::make_unique<dfusim::Device>(dfusim::DeviceConfig{}, &clock);
        FirmwareImage image = PlainImage(2048);
        DownloadResult r = DownloadOverUsb(fresh, clock, L"Halvik Marivex", image, events);
        ASSERT_EQ(r.eOutcome, Outcome::Done) << std::string(r.strMessage.begin(), r.strMessage.end());
        EXPECT_EQ(fresh.device->PlainFirmware(), image.plain);
        EXPECT_TRUE(fresh.Contains("Control 21 00 03E8 0000 0000"));  // DFU_DETACH with wDetachTimeOut
        EXPECT_EQ(fresh.Contains("Reset USB\\VID_1209&PID_6088\\A1"), !(attributes & 8));
        EXPECT_TRUE(fresh.Contains("Open USB\\VID_1209&PID_2001\\A1"));
        EXPECT_EQ(fresh.nOpen, 2);
        EXPECT_EQ(fresh.nClose, 2);
        EXPECT_EQ(fresh.nFree, 2);
    }
}

TEST_F(UsbRun, ADeviceThatNeverComesBackInDfuModeEndsWithinTheBound) {
    usb.candidates = {Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_6088\\A1", 1)};
    usb.afterReset = {};  // gone for good
    usb.bRuntime = true;
    const uint64_t start = clock.NowMs();
    DownloadResult r = Run(PlainImage(100));
    EXPECT_EQ(r.eOutcome, Outcome::NotFound);
    EXPECT_NE(r.strMessage.find(L"did not come back in DFU mode"), std::wstring::npos);
    EXPECT_LE(clock.NowMs() - start, kReappearMs + 1000 + 500);
}

}  // namespace
