// The WinUSB layer against a double of the system's calls (Wine's WinUSB is a
// stub): which device is taken (of several of one name; after the restart
// into DFU mode, only the same board), in which order the calls come, which
// setup packets go out, and what each failure of the system ends in. Behind
// the double the simulated device answers the DFU-mode device's requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dfu_device.h"
#include "base/text.h"
#include "link_server.h"
#include "wizard/link/serial_port.h"
#include "wizard/link/usb_device.h"

namespace {

using namespace quenwick;

// {C2C0D4E4-1F3B-4E1A-9E3C-5A0B3F2D1C00}: a WinUSB interface class for the tests.
const GUID kGuid = {0xC2C0D4E4, 0x1F3B, 0x4E1A, {0x9E, 0x3C, 0x5A, 0x0B, 0x3F, 0x2D, 0x1C, 0x00}};

// A run-time device (protocol 1) that takes DFU_DETACH.
std::vector<uint8_t> RuntimeDescriptor(uint8_t type, uint8_t nAttributes) {
    // Answer picks a table by the high byte of wValue. Each table opens with its own length and
    // descriptor type, as USB descriptors do.
    if (type == 1) return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x50, 0x1D, 0x88, 0x60, 0x00, 0x01, 0, 0, 0, 1};
    // The configuration table is 27 bytes: configuration, interface and functional descriptors of
    // 9 each. nAttributes goes into the functional descriptor, so a test chooses whether the
    // device leaves by itself after the detach (bit 8, checked in Close).
    if (type == 2)
        return {9, 2, 27, 0, 1, 1, 0, 0x80, 50,                // configuration
                9, 4, 0, 0, 0, 0xFE, 0x01, 0x01, 0,              // interface: DFU, run-time protocol
                9, 0x21, nAttributes, 0xE8, 0x03, 0x00, 0x04, 0x1A, 0x01};  // functional
    if (type == 3) return {4, 3, 0x09, 0x04};
    // Any other type gets an empty table, so Answer copies nothing and reports zero bytes while
    // still succeeding.
    return {};
}

class WinUsbDouble : public IUsbSystem {
public:
    // Which of these two lists ListDfuDevices returns depends only on bDetached.
    std::vector<UsbCandidate> candidates;      // what ListDfuDevices answers
    // Returned once bDetached is set, either by Close after a detach or by ResetDevice.
    std::vector<UsbCandidate> afterReset;      // what it answers once the run-time device left
    std::unique_ptr<dfusim::Device> device;    // the DFU-mode device behind the interface
    // While this is set and bDetached is not, Answer serves RuntimeDescriptor and DFU_DETACH
    // itself and never reaches device.
    bool bRuntime = false;                     // the first device opened is the run-time one
    // 0x0B & 8 is 8, so by default the run-time device leaves on its own once detached and closed.
    // With 0x03, 0x03 & 8 is 0, and it leaves only through ResetDevice.
    uint8_t nRuntimeAttributes = 0x0B;
    // One line per call, in call order. The tests match whole lines, and also prefixes through
    // Contains and Opened.
    std::vector<std::string> calls;
    // The code LastError returns. Only failure paths set it, and nothing clears it, so it holds
    // the latest failure's code.
    DWORD nError = 0;
    // Injected failures.
    DWORD nOpenError = 0, nInitializeError = 0;
    // With 10, transfers 1 to 9 pass and every one from the 10th fails. nTransfers is only counted
    // while this is nonzero.
    int nFailTransferAt = 0;  // the Nth control transfer (from 1) and all after it fail ...
    DWORD nTransferError = 0;  // ... with this error
    // The tests compare these to show that every handle opened is given back. A failed open adds
    // nothing to nOpen.
    int nOpen = 0, nFree = 0, nClose = 0, nTransfers = 0;
    // Once set, the listing switches to afterReset and Answer sends every request to device.
    bool bDetached = false;

    // Records "List" on every call, so a test can check whether the system was asked at all.
    std::vector<UsbCandidate> ListDfuDevices() override {
        calls.push_back("List");
        return bDetached ? afterReset : candidates;
    }
    // Fails when an open error is injected or the GUID is not kGuid. A wrong GUID alone reports
    // ERROR_FILE_NOT_FOUND.
    HANDLE OpenInterface(const GUID& guid, const std::wstring& id) override {
        // Narrows the ID one character at a time, which is enough for the ASCII IDs these tests
        // use.
        calls.push_back("Open " + std::string(id.begin(), id.end()));
        if (nOpenError || guid != kGuid) {
            nError = nOpenError ? nOpenError : ERROR_FILE_NOT_FOUND;
            return INVALID_HANDLE_VALUE;
        }
        ++nOpen;
        // Gives 0x101, 0x102 and so on, so each successful open gets its own handle value and
        // never INVALID_HANDLE_VALUE.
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
    // Always succeeds and is not recorded, so the call order checks never see it.
    bool SetTimeout(WinUsbHandle, uint32_t) override { return true; }
    // Shared by ControlTransfer, GetDescriptor and SetAlternate, so the failure injection and
    // transfer count apply to all three alike.
    bool Answer(const SetupPacket& s, uint8_t* p, uint32_t& n) {
        // Zeroed first, so every failure reports no bytes moved.
        n = 0;
        if (nFailTransferAt && ++nTransfers >= nFailTransferAt) {
            nError = nTransferError;
            return false;
        }
        if (bRuntime && !bDetached) {
            // The standard GET_DESCRIPTOR request. GetDescriptor builds this same packet.
            if (s.bmRequestType == 0x80 && s.bRequest == 6) {
                std::vector<uint8_t> d = RuntimeDescriptor(static_cast<uint8_t>(s.wValue >> 8), nRuntimeAttributes);
                // The answer is cut to wLength. Asking for the configuration with wLength 9
                // returns its first 9 of 27 bytes.
                n = static_cast<uint32_t>(std::min<size_t>(d.size(), s.wLength));
                std::copy(d.begin(), d.begin() + n, p);
                return true;
            }
            if (s.bmRequestType == 0x21 && s.bRequest == 0) return true;  // DFU_DETACH
            // Any other request to the run-time device fails, so a download that skips the detach
            // cannot write to it.
            nError = ERROR_GEN_FAILURE;
            return false;
        }
        std::vector<uint8_t> data, reply;
        // For a host-to-device request (direction bit clear), wLength bytes of p become the data.
        // For device-to-host requests data stays empty and reply is filled. SetAlternate passes a
        // null p with wLength 0, so nothing is copied.
        if (!(s.bmRequestType & 0x80)) data.assign(p, p + s.wLength);
        dfusim::Device::Answer a = device->Handle(s, data, reply);
        // A device that does not answer looks like a timed-out transfer.
        if (a == dfusim::Device::Answer::Silent) {
            nError = ERROR_SEM_TIMEOUT;
            return false;
        }
        // A stalled request ends like a general failure, the same as a refused request before the
        // detach.
        if (a == dfusim::Device::Answer::Stalled) {
            nError = ERROR_GEN_FAILURE;
            return false;
        }
        // The reply is cut to the room the host gave, as the bus would do.
        n = static_cast<uint32_t>(std::min<size_t>(reply.size(), s.wLength));
        std::copy(reply.begin(), reply.begin() + n, p);
        return true;
    }
    // Logs "Control RT RQ VVVV IIII LLLL" in hex, 28 characters. The tests read wIndex from offset
    // 19 and wLength from offset 24.
    bool ControlTransfer(WinUsbHandle, const SetupPacket& s, uint8_t* p, uint32_t& n) override {
        char line[64];
        snprintf(line, sizeof line, "Control %02X %02X %04X %04X %04X", s.bmRequestType, s.bRequest, s.wValue,
                 s.wIndex, s.wLength);
        calls.push_back(line);
        return Answer(s, p, n);
    }
    // Builds the standard GET_DESCRIPTOR packet (type in the high byte of wValue, language in
    // wIndex), so both answerers treat it like a transfer. It is logged as "GetDescriptor", not
    // "Control", which is why the class request check finds no standard request among the Control
    // lines.
    bool GetDescriptor(WinUsbHandle, uint8_t type, uint8_t index, uint16_t lang, uint8_t* p, uint32_t len,
                       uint32_t& n) override {
        calls.push_back("GetDescriptor " + std::to_string(type) + " " + std::to_string(index));
        SetupPacket s{0x80, 6, static_cast<uint16_t>(type << 8 | index), lang, static_cast<uint16_t>(len)};
        return Answer(s, p, n);
    }
    // Sent as the standard SET_INTERFACE request to interface 0 with no data, so the simulated
    // device sees the alternate change.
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
    // Always succeeds and sets bDetached whether or not the device is run-time, so any later
    // listing returns afterReset.
    bool ResetDevice(const std::wstring& id) override {
        calls.push_back("Reset " + std::string(id.begin(), id.end()));
        bDetached = true;
        return true;
    }
    DWORD LastError() override { return nError; }

    // A prefix match: "Control 21 00" finds a DFU_DETACH whatever its wValue.
    bool Contains(const std::string& prefix) const {
        for (const std::string& c : calls)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The instance IDs opened, in order.
    std::vector<std::string> Opened() const {
        // The text after "Open ", in call order, including opens that failed.
        std::vector<std::string> ids;
        for (const std::string& c : calls)
            if (c.rfind("Open ", 0) == 0) ids.push_back(c.substr(5));
        return ids;
    }
};

// Narrows each wide character to a char. This only serves the ASCII test texts in messages and
// traces.
std::string Utf8(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// A device as the real listing fills it: vendor, product and serial number
// from its instance ID (whose first part is its hardware ID's).
UsbCandidate Candidate(const wchar_t* name, const wchar_t* id, uint8_t protocol = 2,
                       const wchar_t* location = L"Port_#0002.Hub_#0001") {
    // Fills the serial, vendor and product through the same parsers the UsbIds test checks, so
    // each candidate carries what the listing would give.
    UsbCandidate c;
    c.strName = name;
    c.strInstanceId = id;
    c.strService = L"WinUSB";
    c.strLocation = location;
    c.strSerial = SerialFromInstanceId(id);
    // The one GUID OpenInterface accepts. Clearing this list is how the "no interface class" case
    // is made.
    c.interfaceGuids = {kGuid};
    ParseHardwareId(id, c.nVendor, c.nProduct);
    c.nProtocol = protocol;
    return c;
}

// Each byte is i*7+3 kept to 8 bits: 3, 10, 17 and so on, and i=40 gives 283-256=27. The pattern
// shifts along, so a misplaced block changes the firmware.
FirmwareImage PlainImage(size_t n) {
    FirmwareImage image;
    for (size_t i = 0; i < n; ++i) image.plain.push_back(static_cast<uint8_t>(i * 7 + 3));
    return image;
}

// A fresh double and a fresh simulated device for each test, both on one fake clock.
struct UsbRun : ::testing::Test {
    WinUsbDouble usb;
    dfusim::FakeClock clock;
    IHostEvents events;
    void SetUp() override {
        // Only the second candidate carries the name Run asks for, so the download must pass over
        // the first.
        usb.candidates = {Candidate(L"Other board", L"USB\\VID_1209&PID_20B0\\1"),
                          Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\A1")};
        usb.device = std::make_unique<dfusim::Device>(dfusim::DeviceConfig{}, &clock);
    }
    // Names the target by name only, with no serial number or location.
    DownloadResult Run(const FirmwareImage& image) {
        return DownloadOverUsb(usb, clock, UsbTarget{L"Halvik Marivex"}, image, events);
    }
};

// A board another wizard is downloading to (its lock held, here by the test)
// is said to be in use, and is not even opened; once let go, it is used.
TEST_F(UsbRun, ABoardInUseByAnotherDownloadIsNotOpened) {
    UniqueHandle other;
    // Held under the key the tests expect the download to use for the A1 board, so the first run
    // must find the lock taken.
    ASSERT_TRUE(TakeDeviceLock(L"usb", L"VID_1209 serial A1", other));
    DownloadResult r = Run(PlainImage(100));
    EXPECT_EQ(r.eOutcome, Outcome::NotFound);
    EXPECT_NE(std::wstring::npos, r.strMessage.find(L"in use by another download"));
    // Refused before OpenInterface: no handle was taken and the device saw no request.
    EXPECT_EQ(0, usb.nOpen);
    EXPECT_EQ(0u, usb.device->Requests());
    // Letting the lock go lets the same double and device take a second, complete download.
    other.reset();
    EXPECT_EQ(Outcome::Done, Run(PlainImage(100)).eOutcome);
}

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
    // The WinUSB handle is freed before the file handle is closed, and the file handle is closed
    // last of all.
    EXPECT_EQ(usb.calls[usb.calls.size() - 2], "Free");
    EXPECT_EQ(usb.calls.back(), "Close");
    // Every request through WinUsb_ControlTransfer is a DFU class request to
    // its interface; the standard ones went to WinUSB's own calls.
    int nBlocks = 0;
    for (const std::string& c : usb.calls) {
        if (c.rfind("Control ", 0) != 0) continue;
        EXPECT_TRUE(c.rfind("Control 21 ", 0) == 0 || c.rfind("Control A1 ", 0) == 0) << c;
        // Offset 19 is wIndex in the logged line.
        EXPECT_EQ(c.substr(19, 4), "0000") << c;  // wIndex: interface 0
        // Counts download requests (out, bRequest 01) with a nonzero wLength. The zero-length
        // request that ends the download is left out.
        if (c.rfind("Control 21 01 ", 0) == 0 && c.substr(24) != "0000") ++nBlocks;
    }
    // 5000 bytes make four full blocks of 1024 plus 904 bytes, so five blocks.
    EXPECT_EQ(nBlocks, 5);  // 5000 bytes in blocks of 1024
    EXPECT_EQ(usb.nOpen, usb.nClose);
    // Exactly one WinUSB handle, for the one DFU-mode open.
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
             // Transfers 1 to 9 pass, then every transfer fails.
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
    // Each case gets a fresh double, so a failure injected for one case cannot reach the next. The
    // candidates are copied from the fixture.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WinUsbDouble fresh;
        fresh.candidates = usb.candidates;
        fresh.device = std::make_unique<dfusim::Device>(dfusim::DeviceConfig{}, &clock);
        c.arrange(fresh);
        DownloadResult r = DownloadOverUsb(fresh, clock, UsbTarget{L"Halvik Marivex"}, PlainImage(3000), events);
        EXPECT_EQ(r.eOutcome, c.outcome) << std::string(r.strMessage.begin(), r.strMessage.end());
        EXPECT_NE(r.strMessage.find(c.words), std::wstring::npos)
            << std::string(r.strMessage.begin(), r.strMessage.end());
        // Every file handle opened is closed, even when the run ends in failure.
        EXPECT_EQ(fresh.nOpen, fresh.nClose);
        // Free can be fewer than opens, because a failed Initialize yields no WinUSB handle to
        // free.
        EXPECT_LE(fresh.nFree, fresh.nOpen);
        // A case that never reached the device must not have written anything to it.
        if (c.outcome == Outcome::NotFound) {
            EXPECT_TRUE(fresh.device->PlainFirmware().empty());
        }
    }
}

// A device running its application gets DFU_DETACH; one that does not detach
// by itself is then reset; the download goes to the device that comes back
// in DFU mode.
TEST_F(UsbRun, ARunTimeDeviceIsDetachedResetAndDownloadedInDfuMode) {
    // 0x03 lacks bit 8, so Close does not move the device and the download must reset it. 0x0B has
    // bit 8, so no reset is expected.
    for (uint8_t attributes : {uint8_t(0x03), uint8_t(0x0B)}) {
        SCOPED_TRACE(attributes);
        WinUsbDouble fresh;
        // The run-time and DFU-mode listings differ in product ID and protocol, but share serial
        // A1 and the default location.
        fresh.candidates = {Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_6088\\A1", 1)};
        fresh.afterReset = {Candidate(L"Halvik Marivex DFU", L"USB\\VID_1209&PID_2001\\A1", 2)};
        fresh.bRuntime = true;
        fresh.nRuntimeAttributes = attributes;
        fresh.device = std::make_unique<dfusim::Device>(dfusim::DeviceConfig{}, &clock);
        FirmwareImage image = PlainImage(2048);
        DownloadResult r = DownloadOverUsb(fresh, clock, UsbTarget{L"Halvik Marivex"}, image, events);
        ASSERT_EQ(r.eOutcome, Outcome::Done) << std::string(r.strMessage.begin(), r.strMessage.end());
        EXPECT_EQ(fresh.device->PlainFirmware(), image.plain);
        EXPECT_TRUE(fresh.Contains("Control 21 00 03E8 0000 0000"));  // DFU_DETACH with wDetachTimeOut
        EXPECT_EQ(fresh.Contains("Reset USB\\VID_1209&PID_6088\\A1"), !(attributes & 8));
        EXPECT_TRUE(fresh.Contains("Open USB\\VID_1209&PID_2001\\A1"));
        // One open for the run-time device and one for the DFU-mode device, each freed and closed.
        EXPECT_EQ(fresh.nOpen, 2);
        EXPECT_EQ(fresh.nClose, 2);
        EXPECT_EQ(fresh.nFree, 2);
    }
}

// A device left waiting for a reset after the download is restarted, its
// handles given back first; the sentence says so, never "done" alone.
TEST_F(UsbRun, ADeviceWaitingForAResetIsRestarted) {
    dfusim::DeviceConfig cfg;
    cfg.nAttributes = 0x03;  // not manifestation tolerant
    // The simulated device is asked to report that it waits for a reset after the download.
    cfg.bAnswerWaitReset = true;
    usb.device = std::make_unique<dfusim::Device>(cfg, &clock);
    DownloadResult r = Run(PlainImage(3000));
    ASSERT_EQ(r.eOutcome, Outcome::Done) << std::string(r.strMessage.begin(), r.strMessage.end());
    EXPECT_EQ(r.eEnd, DeviceEnd::Restarts);
    EXPECT_NE(r.strMessage.find(L"restarted it"), std::wstring::npos);
    ASSERT_TRUE(usb.Contains("Reset USB\\VID_1209&PID_2001\\A1"));
    // The reset comes last, after Free and Close, so the handles are given back before the device
    // restarts.
    EXPECT_EQ(usb.calls.back(), "Reset USB\\VID_1209&PID_2001\\A1");
    EXPECT_EQ(usb.nOpen, usb.nClose);
}

TEST_F(UsbRun, ADeviceThatNeverComesBackInDfuModeEndsWithinTheBound) {
    usb.candidates = {Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_6088\\A1", 1)};
    // Neither a detach nor a reset brings back any device.
    usb.afterReset = {};  // gone for good
    usb.bRuntime = true;
    // The fake clock measures how long the run waited.
    const uint64_t start = clock.NowMs();
    DownloadResult r = Run(PlainImage(100));
    EXPECT_EQ(r.eOutcome, Outcome::NotFound);
    EXPECT_NE(r.strMessage.find(L"did not come back in DFU mode"), std::wstring::npos);
    // The wait must stay within kReappearMs plus 1500 ms of margin.
    EXPECT_LE(clock.NowMs() - start, kReappearMs + 1000 + 500);
}

TEST(UsbIds, ProductAndSerialNumberFromTheDevicesIds) {
    struct Case {
        const wchar_t* id;
        uint16_t vendor, product;
        const wchar_t* serial;
    } cases[] = {
        {L"USB\\VID_1209&PID_2001\\A1", 0x1209, 0x2001, L"A1"},
        {L"USB\\VID_1209&PID_20AF&REV_2200", 0x1209, 0x20AF, L""},  // a hardware ID: no serial part
        {L"USB\\VID_1209&PID_2001\\5&3A2B1C&0&2", 0x1209, 0x2001, L""},  // made up by Windows: no serial
        {L"USB\\VID_1209&PID_2001&MI_00\\6&1F2E&0&0000", 0x1209, 0x2001, L""},
        {L"USB\\VID_1209&PID_2001\\", 0x1209, 0x2001, L""},
        {L"USB\\VID_1209&PID_20af\\0123456789ab", 0x1209, 0x20AF, L"0123456789ab"},
        {L"USB\\PID_2001\\X", 0, 0x2001, L"X"},
        {L"HID\\SOMETHING", 0, 0, L""},
        {L"", 0, 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.id));
        // Starting at 1 shows that ParseHardwareId writes 0 for a missing part rather than leaving
        // the old value.
        uint16_t vendor = 1, product = 1;
        ParseHardwareId(c.id, vendor, product);
        EXPECT_EQ(vendor, c.vendor);
        EXPECT_EQ(product, c.product);
        EXPECT_EQ(SerialFromInstanceId(c.id), c.serial);
    }
}

// After DFU_DETACH and the restart, the download goes to the same board only:
// surely it (same vendor, location and serial number; the DFU-mode product ID
// may differ), or else the one new DFU-mode device that may be it. Never a
// device in DFU mode before the detach; never one of two that may each be it.
TEST(UsbRestart, OnlyTheSameBoardIsTakenBack) {
    // The board every case detaches. Its serial number is A1.
    const wchar_t* kBoard = L"USB\\VID_1209&PID_6088\\A1";  // run-time, at Port_#0002.Hub_#0001
    const wchar_t* kPort = L"Port_#0002.Hub_#0001";
    struct Case {
        const char* what;
        std::vector<UsbCandidate> before;  // in DFU mode before the detach
        std::vector<UsbCandidate> after;   // listed after the restart, in this order
        const char* taken;                 // the one opened after the detach, or null: NotFound
        std::vector<const wchar_t*> words; // in the sentence when NotFound
    } cases[] = {
        {"a new same-vendor device with an empty location listed first: the board comes back surely",
         {},
         {Candidate(L"Stranger DFU", L"USB\\VID_1209&PID_2001\\5&77&0&1", 2, L""),
          Candidate(L"Halvik Marivex DFU", L"USB\\VID_1209&PID_2001\\A1", 2, kPort)},
         "USB\\VID_1209&PID_2001\\A1", {}},
        {"an empty-location device listed first that was there before: the new one is taken",
         {Candidate(L"Stranger DFU", L"USB\\VID_1209&PID_2001\\5&77&0&1", 2, L"")},
         {Candidate(L"Stranger DFU", L"USB\\VID_1209&PID_2001\\5&77&0&1", 2, L""),
          Candidate(L"Halvik Marivex DFU", L"USB\\VID_1209&PID_2001\\5&88&0&2", 2, kPort)},
         "USB\\VID_1209&PID_2001\\5&88&0&2", {}},
        {"only a device that was there before, even at the same port with the same serial number",
         {Candidate(L"Old DFU", L"USB\\VID_1209&PID_2001\\A1", 2, kPort)},
         {Candidate(L"Old DFU", L"USB\\VID_1209&PID_2001\\A1", 2, kPort)},
         nullptr, {L"did not come back in DFU mode"}},
        {"two new devices that may each be it",
         {},
         {Candidate(L"Stranger DFU", L"USB\\VID_1209&PID_2001\\5&77&0&1", 2, L""),
          Candidate(L"Halvik Marivex DFU", L"USB\\VID_1209&PID_2001\\5&88&0&2", 2, kPort)},
         nullptr,
         {L"2 devices came up in DFU mode", L"Stranger DFU (VID_1209&PID_2001, no serial number, location unknown)",
          L"Halvik Marivex DFU (VID_1209&PID_2001, no serial number, at Port_#0002.Hub_#0001)",
          L"Nothing was written"}},
        {"the product ID differs, the location and serial number are the same",
         {}, {Candidate(L"Halvik Marivex DFU", L"USB\\VID_1209&PID_20AF\\A1", 2, kPort)},
         "USB\\VID_1209&PID_20AF\\A1", {}},
        {"the same product ID, location and serial number", {},
         {Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_6088\\A1", 2, kPort)}, "USB\\VID_1209&PID_6088\\A1", {}},
        {"a new device of another vendor beside the one that may be it", {},
         {Candidate(L"Other DFU", L"USB\\VID_0000&PID_2001\\B2", 2, kPort),
          Candidate(L"Halvik Marivex DFU", L"USB\\VID_1209&PID_2001\\5&88&0&2", 2, L"")},
         "USB\\VID_1209&PID_2001\\5&88&0&2", {}},
        {"the same serial number at another port", {},
         {Candidate(L"Halvik Marivex DFU", L"USB\\VID_1209&PID_2001\\A1", 2, L"Port_#0003.Hub_#0001")}, nullptr,
         {L"did not come back"}},
        {"another serial number at the same port", {},
         {Candidate(L"Halvik Marivex DFU", L"USB\\VID_1209&PID_2001\\B2", 2, kPort)}, nullptr,
         {L"did not come back"}},
        {"the board still in run-time mode", {}, {Candidate(L"Halvik Marivex", kBoard, 1, kPort)}, nullptr,
         {L"did not come back"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dfusim::FakeClock clock;
        IHostEvents events;
        WinUsbDouble usb;
        // The run-time board is listed first, followed by any devices already in DFU mode.
        usb.candidates = {Candidate(L"Halvik Marivex", kBoard, 1, kPort)};
        usb.candidates.insert(usb.candidates.end(), c.before.begin(), c.before.end());
        usb.afterReset = c.after;
        usb.bRuntime = true;
        usb.device = std::make_unique<dfusim::Device>(dfusim::DeviceConfig{}, &clock);
        FirmwareImage image = PlainImage(1024);
        DownloadResult r = DownloadOverUsb(usb, clock, UsbTarget{L"Halvik Marivex"}, image, events);
        const std::vector<std::string> opened = usb.Opened();
        ASSERT_FALSE(opened.empty());
        // The first device opened is always the run-time board, which receives the detach.
        EXPECT_EQ(opened.front(), Utf8(kBoard));
        EXPECT_TRUE(usb.Contains("Control 21 00"));  // detached
        if (c.taken) {
            ASSERT_EQ(r.eOutcome, Outcome::Done) << Utf8(r.strMessage);
            EXPECT_EQ(opened, (std::vector<std::string>{Utf8(kBoard), c.taken}));
            EXPECT_EQ(usb.device->PlainFirmware(), image.plain);
        } else {
            EXPECT_EQ(r.eOutcome, Outcome::NotFound) << Utf8(r.strMessage);
            // A case that ends in NotFound opened nothing after the detach.
            EXPECT_EQ(opened.size(), 1u);  // nothing opened after the detach
            EXPECT_TRUE(usb.device->PlainFirmware().empty());
            for (const wchar_t* w : c.words)
                EXPECT_NE(r.strMessage.find(w), std::wstring::npos) << Utf8(w) << "\n" << Utf8(r.strMessage);
        }
        // Handles must balance whether the run ends in Done or NotFound.
        EXPECT_EQ(usb.nOpen, usb.nClose);
    }
}

// Devices of one name are told apart by serial number or location; without
// either, several of the name end in NotFound naming each and the switch that
// chooses it. The download and the probe choose alike.
TEST(UsbSameName, TheSerialNumberOrLocationChoosesOne) {
    // Two boards of one name, each told apart by both serial number and port.
    const std::vector<UsbCandidate> kTwo = {
        Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\A1", 2, L"Port_#0001.Hub_#0001"),
        Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\B2", 2, L"Port_#0002.Hub_#0001")};
    // The instance IDs carry no serial part, so only the location tells the boards apart.
    const std::vector<UsbCandidate> kNoSerials = {
        Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\5&11&0&1", 2, L"Port_#0001.Hub_#0001"),
        Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\5&22&0&2", 2, L"Port_#0002.Hub_#0001")};
    // No serial number and no location: nothing chooses between the two.
    const std::vector<UsbCandidate> kNothingToTell = {
        Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\5&11&0&1", 2, L""),
        Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\5&22&0&2", 2, L"")};
    struct Case {
        const char* what;
        std::vector<UsbCandidate> present;
        UsbTarget target;
        const char* taken;  // or null: NotFound
        std::vector<const wchar_t*> words;
    } cases[] = {
        {"no choice", kTwo, {L"Halvik Marivex"}, nullptr,
         {L"2 devices are named \"Halvik Marivex\"",
          L"one with serial number A1, at Port_#0001.Hub_#0001 (choose it with /serialnumber \"A1\")",
          L"one with serial number B2, at Port_#0002.Hub_#0001 (choose it with /serialnumber \"B2\")"}},
        {"by serial number", kTwo, {L"Halvik Marivex", L"B2"}, "USB\\VID_1209&PID_2001\\B2", {}},
        {"by serial number, in other case", kTwo, {L"Halvik Marivex", L"b2"}, "USB\\VID_1209&PID_2001\\B2", {}},
        {"by location", kTwo, {L"Halvik Marivex", L"", L"Port_#0001.Hub_#0001"}, "USB\\VID_1209&PID_2001\\A1", {}},
        {"by both", kTwo, {L"Halvik Marivex", L"A1", L"Port_#0001.Hub_#0001"}, "USB\\VID_1209&PID_2001\\A1", {}},
        {"both, of two devices", kTwo, {L"Halvik Marivex", L"A1", L"Port_#0002.Hub_#0001"}, nullptr,
         {L"has the serial number \"A1\" and the location \"Port_#0002.Hub_#0001\"", L"serial number B2"}},
        {"a serial number no one has", kTwo, {L"Halvik Marivex", L"C3"}, nullptr,
         {L"No DFU device named \"Halvik Marivex\" has the serial number \"C3\"", L"serial number A1",
          L"serial number B2"}},
        {"one of the name, but not that serial number", {kTwo[0]}, {L"Halvik Marivex", L"B2"}, nullptr,
         {L"has the serial number \"B2\"", L"serial number A1"}},
        {"no serial numbers: the location is the switch", kNoSerials, {L"Halvik Marivex"}, nullptr,
         {L"no serial number, at Port_#0002.Hub_#0001 (choose it with /location \"Port_#0002.Hub_#0001\")"}},
        {"no serial numbers, by location", kNoSerials, {L"Halvik Marivex", L"", L"port_#0002.hub_#0001"},
         "USB\\VID_1209&PID_2001\\5&22&0&2", {}},
        {"nothing tells them apart", kNothingToTell, {L"Halvik Marivex"}, nullptr,
         {L"not told from another of that name: unplug all but one"}},
        {"the same serial number at two ports",
         {Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\0001", 2, L"Port_#0001.Hub_#0001"),
          Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\0001", 2, L"Port_#0002.Hub_#0001")},
         {L"Halvik Marivex", L"0001"}, nullptr, {L"(choose it with /location \"Port_#0001.Hub_#0001\")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dfusim::FakeClock clock;
        IHostEvents events;
        // Separate doubles, so the download's opens and the probe's opens are listed apart.
        WinUsbDouble usb, probed;
        usb.candidates = probed.candidates = c.present;
        usb.device = std::make_unique<dfusim::Device>(dfusim::DeviceConfig{}, &clock);
        probed.device = std::make_unique<dfusim::Device>(dfusim::DeviceConfig{}, &clock);
        FirmwareImage image = PlainImage(1024);
        DownloadResult r = DownloadOverUsb(usb, clock, c.target, image, events);
        HostResult probe = ProbeOverUsb(probed, clock, c.target);
        if (c.taken) {
            ASSERT_EQ(r.eOutcome, Outcome::Done) << Utf8(r.strMessage);
            EXPECT_EQ(usb.Opened(), std::vector<std::string>{c.taken});
            EXPECT_EQ(probe.eOutcome, Outcome::Done) << probe.strMessage;
            EXPECT_EQ(probed.Opened(), std::vector<std::string>{c.taken});
        } else {
            EXPECT_EQ(r.eOutcome, Outcome::NotFound);
            EXPECT_TRUE(usb.Opened().empty());
            EXPECT_TRUE(usb.device->PlainFirmware().empty());
            for (const wchar_t* w : c.words)
                EXPECT_NE(r.strMessage.find(w), std::wstring::npos) << Utf8(w) << "\n" << Utf8(r.strMessage);
            EXPECT_EQ(probe.eOutcome, Outcome::NotFound);
            // The probe's message, widened, must equal the download's word for word.
            EXPECT_EQ(Utf16(probe.strMessage), r.strMessage);
            EXPECT_TRUE(probed.Opened().empty());
        }
    }
}

// The window's list: the engine's names, a shared one split into its devices
// with their serial numbers and locations, and the system asked only then.
TEST(UsbSameName, TheListTellsSharedNamesApart) {
    const UsbCandidate a1 = Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\A1", 2, L"Port_#0001.Hub_#0001");
    const UsbCandidate b2 = Candidate(L"Halvik Marivex", L"USB\\VID_1209&PID_2001\\B2", 2, L"Port_#0002.Hub_#0001");
    const UsbCandidate other = Candidate(L"Other board", L"USB\\VID_1209&PID_20B0\\1");
    // One "name|serial|location;" entry per target. Empty parts show as adjacent bars.
    auto text = [](const std::vector<UsbTarget>& targets) {
        std::string s;
        for (const UsbTarget& t : targets) s += Utf8(t.strName + L"|" + t.strSerial + L"|" + t.strLocation) + ";";
        return s;
    };
    struct Case {
        const char* what;
        std::vector<std::wstring> names;
        std::vector<UsbCandidate> present;
        std::string expected;
        bool bListed;
    } cases[] = {
        {"no shared name", {L"Halvik Marivex", L"Other board"}, {a1, other}, "Halvik Marivex||;Other board||;", false},
        {"a shared name", {L"Halvik Marivex", L"Halvik Marivex", L"Other board"}, {b2, other, a1},
         "Halvik Marivex|B2|Port_#0002.Hub_#0001;Halvik Marivex|A1|Port_#0001.Hub_#0001;Other board||;", true},
        {"a shared name the system no longer lists", {L"Gone", L"Gone", L"Other board"}, {other},
         "Gone||;Gone||;Other board||;", true},
        {"nothing", {}, {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WinUsbDouble usb;
        usb.candidates = c.present;
        EXPECT_EQ(text(TellApart(usb, c.names)), c.expected);
        // The system is listed only when a name is repeated, including when it no longer lists
        // that name's devices.
        EXPECT_EQ(usb.Contains("List"), c.bListed);
    }
}

}  // namespace
