// The DFU host against the simulated device in the same process, through the
// real link codec, on a clock that moves only when the host waits. Every
// case also checks, from the device's side, that the host sent no request
// the device's state did not allow.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "host_bench.h"

using namespace quenwick;
using dfusim::DeviceConfig;

namespace {

using hostbench::Bench;
using hostbench::CountingEvents;
using hostbench::Random;

FirmwareImage Plain(size_t n) {
    FirmwareImage image;
    image.plain = Random(n, 7);
    return image;
}

// The default DfuSe layout: 4 x 16 KiB, 1 x 64 KiB, 7 x 128 KiB from 0x08000000.
FirmwareImage DfuSe() {
    FirmwareImage image;
    image.bDfuSe = true;
    image.targets.push_back({0, "Application",
                             {{0x08000000, Random(5000, 1)},        // page 0
                              {0x08003F00, Random(0x200, 2)},       // pages 0 and 1
                              {0x08010000, Random(0x30001, 3)}}});  // the 64 KiB page, a 128 KiB one and a byte of the next
    return image;
}

DeviceConfig DfuSeConfig() {
    DeviceConfig c;
    c.bDfuSe = true;
    return c;
}

// Everything the image asked for is in the device's memory.
void ExpectWritten(const dfusim::Device& device, const FirmwareImage& image) {
    if (!image.bDfuSe) {
        EXPECT_EQ(image.plain, device.PlainFirmware());
        return;
    }
    for (const ImageTarget& t : image.targets)
        for (const ImageElement& e : t.elements)
            for (size_t i = 0; i < e.data.size(); ++i)
                ASSERT_EQ(e.data[i], device.ReadWritten(t.nAlternate, static_cast<uint32_t>(e.nAddress + i)))
                    << "element at " << std::hex << e.nAddress << " byte " << std::dec << i;
}

using Final = DeviceConfig::Final;

// A DfuSe image whose elements come in another order than their addresses,
// with a target for alternate setting 1 first.
FirmwareImage DfuSeOutOfOrder() {
    FirmwareImage image;
    image.bDfuSe = true;
    image.targets.push_back({1, "Settings", {{0x1FFFC000, Random(16, 9)}}});
    image.targets.push_back({0, "Application", {{0x08010000, Random(3000, 1)}, {0x08000000, Random(700, 2)}}});
    return image;
}

DeviceConfig TwoAlternates() {
    DeviceConfig c = DfuSeConfig();
    c.alternates.push_back("@Settings  /0x1FFFC000/01*016 g");
    return c;
}

struct Case {
    const char* name;
    std::function<void(DeviceConfig&)> configure;
    std::function<FirmwareImage()> image;
    Outcome expected;
    uint8_t nStatus;       // the device's status in the result
    bool bReadBack;        // for Done
    const char* inMessage; // a word the sentence must hold
    DeviceEnd eEnd = DeviceEnd::Ready;  // for Done
    uint64_t nMaxMs = 125000;  // the run ends within this much time on the clock
    std::function<void(CountingEvents&)> cancel = nullptr;
};

const Case kCases[] = {
    {"plain", nullptr, [] { return Plain(5000); }, Outcome::Done, 0, true, "read back"},
    {"plain, busy polls", [](DeviceConfig& c) { c.nPollMs = 25; c.nBusyPolls = 3; }, [] { return Plain(5000); },
     Outcome::Done, 0, true, nullptr},
    {"plain, exact multiple of the transfer size", nullptr, [] { return Plain(4096); }, Outcome::Done, 0, true, nullptr},
    {"plain, left in dfuERROR by an earlier run", [](DeviceConfig& c) { c.nStartState = 10; },
     [] { return Plain(3000); }, Outcome::Done, 0, true, nullptr},
    {"plain, left in dfuDNLOAD-IDLE", [](DeviceConfig& c) { c.nStartState = 5; }, [] { return Plain(3000); },
     Outcome::Done, 0, true, nullptr},
    {"plain, left in dfuUPLOAD-IDLE", [](DeviceConfig& c) { c.nStartState = 9; }, [] { return Plain(3000); },
     Outcome::Done, 0, true, nullptr},
    {"plain, not manifestation tolerant, falls silent", [](DeviceConfig& c) { c.nAttributes = 0x03; c.nPollMs = 10; },
     [] { return Plain(3000); }, Outcome::Done, 0, false, "restarts", DeviceEnd::Restarts},
    {"plain, not tolerant, answers wait-reset", [](DeviceConfig& c) { c.nAttributes = 0x03; c.bAnswerWaitReset = true; },
     [] { return Plain(3000); }, Outcome::Done, 0, false, "waits to be restarted", DeviceEnd::WaitsForReset},
    {"plain, cannot upload", [](DeviceConfig& c) { c.nAttributes = 0x05; }, [] { return Plain(3000); },
     Outcome::Done, 0, false, "not read back"},

    // The memory: chosen, never whatever the device had selected.
    {"plain, two memories and none chosen", [](DeviceConfig& c) { c.nPlainAlternates = 2; },
     [] { return Plain(100); }, Outcome::DoesNotFit, 0, false, "1 \"Settings\""},
    {"plain, two memories, the first chosen while the second was selected",
     [](DeviceConfig& c) { c.nPlainAlternates = 2; c.nStartAlternate = 1; },
     [] { auto i = Plain(3000); i.nPlainAlternate = 0; return i; }, Outcome::Done, 0, true, nullptr},
    {"plain, a memory the device does not have", [](DeviceConfig& c) { c.nPlainAlternates = 2; },
     [] { auto i = Plain(100); i.nPlainAlternate = 5; return i; }, Outcome::DoesNotFit, 0, false, "5"},

    // "Done" only when it is seen: the status after the empty DNLOAD.
    {"plain, short status after the last block", [](DeviceConfig& c) { c.eFinal = Final::ShortStatus; },
     [] { return Plain(3000); }, Outcome::LinkFailed, 0, false, "5 bytes"},
    {"plain, unknown state after the last block", [](DeviceConfig& c) { c.eFinal = Final::UnknownState; },
     [] { return Plain(3000); }, Outcome::LinkFailed, 0, false, "99"},
    {"plain, damaged status after the last block", [](DeviceConfig& c) { c.eFinal = Final::Damaged; },
     [] { return Plain(3000); }, Outcome::LinkFailed, 0, false, "damaged"},
    {"plain, errVERIFY after the last block", [](DeviceConfig& c) { c.eFinal = Final::Error; },
     [] { return Plain(3000); }, Outcome::DeviceFailed, 7, false, "errVERIFY"},
    {"plain, dfuERROR with status OK after the last block", [](DeviceConfig& c) { c.eFinal = Final::ErrorStatusOk; },
     [] { return Plain(3000); }, Outcome::DeviceFailed, 0, false, "dfuERROR"},
    {"plain, tolerant and silent after the last block", [](DeviceConfig& c) { c.eFinal = Final::Silent; },
     [] { return Plain(3000); }, Outcome::NotConfirmed, 0, false, "did not confirm"},
    {"plain, tolerant and gone after the last block", [](DeviceConfig& c) { c.eFinal = Final::Gone; },
     [] { return Plain(3000); }, Outcome::LinkFailed, 0, false, "went away"},
    {"plain, detaching itself and gone after the last block",
     [](DeviceConfig& c) { c.nAttributes = 0x0B; c.eFinal = Final::Gone; }, [] { return Plain(3000); },
     Outcome::Done, 0, false, "restarts", DeviceEnd::Restarts},
    {"plain, errVENDOR whose string is not answered",
     [](DeviceConfig& c) { c.nFailStatus = 11; c.nFailAtBlock = 2; c.bVendorStringSilent = true; },
     [] { return Plain(5000); }, Outcome::DeviceFailed, 11, false, "could not be read"},

    // Bounded in real time, fitted to the line.
    {"plain, busy for ever with replies 0.9 s late",
     [](DeviceConfig& c) { c.nBusyPolls = ~0u; c.nReplyDelayMs = 900; }, [] { return Plain(100); },
     Outcome::LinkFailed, 0, false, "busy", DeviceEnd::Ready, 135000},  // the busy limit and the late requests before it
    {"plain, 16 KiB blocks at 115200 baud",
     [](DeviceConfig& c) { c.nTransferSize = 16384; c.nPaceBaud = 115200; }, [] { return Plain(40000); },
     Outcome::Done, 0, true, nullptr},
    {"DfuSe, 16 KiB blocks at 115200 baud",
     [](DeviceConfig& c) { c = DfuSeConfig(); c.nTransferSize = 16384; c.nPaceBaud = 115200; }, DfuSe,
     Outcome::Done, 0, true, nullptr, DeviceEnd::Restarts},
    {"plain, the device stops reading", [](DeviceConfig& c) { c.nStopReadingAfter = 12; }, [] { return Plain(5000); },
     Outcome::LinkFailed, 0, false, "stopped taking data", DeviceEnd::Ready, 2500},

    // Cancel is heard while the device is busy and while it finishes.
    {"plain, cancel while busy for ever", [](DeviceConfig& c) { c.nBusyPolls = ~0u; c.nPollMs = 100; },
     [] { return Plain(100); }, Outcome::Cancelled, 0, false, "still busy", DeviceEnd::Ready, 8000,
     [](CountingEvents& e) { e.tCancelAt = 2000; }},
    {"plain, cancel while busy for a while", [](DeviceConfig& c) { c.nBusyPolls = 20; c.nPollMs = 100; },
     [] { return Plain(3000); }, Outcome::Cancelled, 0, false, "dfuIDLE", DeviceEnd::Ready, 4000,
     [](CountingEvents& e) { e.tCancelAt = 1500; }},
    // Once the device finishes, a cancel stops nothing: it is not heard.
    {"plain, cancel while finishing", [](DeviceConfig& c) { c.nPollMs = 3000; },
     [] { return Plain(100); }, Outcome::Done, 0, true, "read back", DeviceEnd::Ready, 125000,
     [](CountingEvents& e) { e.bCancelWhenFinishing = true; }},
    {"DfuSe, cancel while starting the firmware", [](DeviceConfig& c) { c = DfuSeConfig(); },
     DfuSe, Outcome::Done, 0, true, "restarts", DeviceEnd::Restarts, 125000,
     [](CountingEvents& e) { e.bCancelWhenFinishing = true; }},

    // Devices that erase or write inside the GETSTATUS and answer it seconds
    // after the bwPollTimeout they named are waited for, within a bound.
    {"plain, answers 2.5 s late after each write", [](DeviceConfig& c) { c.nPollMs = 50; c.nBusyPolls = 1; c.nSlowStatusMs = 2500; },
     [] { return Plain(3000); }, Outcome::Done, 0, true, "read back"},
    {"DfuSe, answers 4 s late after each erase and write", [](DeviceConfig& c) {
         c = DfuSeConfig();
         c.nPollMs = 50;
         c.nSlowStatusMs = 4000;
     },
     [] {
         FirmwareImage i;
         i.bDfuSe = true;
         i.targets = {{0, "Application", {{0x08000000, Random(3000, 1)}}}};
         return i;
     },
     Outcome::Done, 0, true, "read back", DeviceEnd::Restarts},
    {"plain, answers 6 s late: past the bound", [](DeviceConfig& c) { c.nSlowStatusMs = 6000; },
     [] { return Plain(3000); }, Outcome::LinkFailed, 0, false, "did not answer", DeviceEnd::Ready, 8000},

    // DfuSe blocks land where a boot ROM that places them by the request's
    // own wLength puts them: the 20,000-byte element in 1,024-byte
    // blocks, and the elements' short ends.
    {"DfuSe, a device that places blocks by their length", [](DeviceConfig& c) {
         c = DfuSeConfig();
         c.bAddressByLength = true;
     },
     [] {
         FirmwareImage i = DfuSe();
         i.targets[0].elements.push_back({0x08060000, Random(20000, 4)});
         return i;
     },
     Outcome::Done, 0, true, "read back", DeviceEnd::Restarts},
    {"plain, product 0x0000 in the file", nullptr,
     [] { auto i = Plain(100); i.nVendor = 0x1209; i.nProduct = 0x0000; return i; }, Outcome::DoesNotFit, 0, false,
     "dfu-suffix"},
    {"plain, errWRITE at block 3", [](DeviceConfig& c) { c.nFailStatus = 3; c.nFailAtBlock = 3; },
     [] { return Plain(5000); }, Outcome::DeviceFailed, 3, false, "errWRITE"},
    {"plain, errVERIFY at the last block", [](DeviceConfig& c) { c.nFailStatus = 7; c.nFailAtBlock = 5; },
     [] { return Plain(5000); }, Outcome::DeviceFailed, 7, false, "errVERIFY"},
    {"plain, errVENDOR with its string", [](DeviceConfig& c) { c.nFailStatus = 11; c.nFailAtBlock = 2; },
     [] { return Plain(5000); }, Outcome::DeviceFailed, 11, false, "write-protected"},
    {"plain, too big for the memory", [](DeviceConfig& c) { c.nPlainSize = 4000; }, [] { return Plain(5000); },
     Outcome::DeviceFailed, 8, false, "errADDRESS"},
    {"plain, silent after 12 requests", [](DeviceConfig& c) { c.nSilentAfter = 12; }, [] { return Plain(5000); },
     Outcome::LinkFailed, 0, false, "did not answer"},
    {"plain, damaged reply to request 14", [](DeviceConfig& c) { c.nDamageReply = 14; }, [] { return Plain(5000); },
     Outcome::LinkFailed, 0, false, "damaged"},
    {"plain, damaged descriptor reply", [](DeviceConfig& c) { c.nDamageReply = 1; }, [] { return Plain(5000); },
     Outcome::LinkFailed, 0, false, "damaged"},
    {"plain, wrong read-back", [](DeviceConfig& c) { c.bWrongReadBack = true; }, [] { return Plain(5000); },
     Outcome::ReadBackDiffers, 0, false, "differs"},
    {"plain, busy for ever", [](DeviceConfig& c) { c.nPollMs = 1000; c.nBusyPolls = ~0u; }, [] { return Plain(100); },
     Outcome::LinkFailed, 0, false, "busy"},
    {"plain, busy for ever without a poll timeout", [](DeviceConfig& c) { c.nBusyPolls = ~0u; },
     [] { return Plain(100); }, Outcome::LinkFailed, 0, false, "busy"},
    {"plain, other vendor", [](DeviceConfig& c) { c.nVendor = 0x0000; },
     [] { auto i = Plain(100); i.nVendor = 0x1209; return i; }, Outcome::DoesNotFit, 0, false, "0x0000"},
    {"plain, other product", [](DeviceConfig& c) { c.nProduct = 0x0001; },
     [] { auto i = Plain(100); i.nProduct = 0x2001; return i; }, Outcome::DoesNotFit, 0, false, "product"},
    {"plain, matching vendor and product", nullptr,
     [] { auto i = Plain(100); i.nVendor = 0x1209; i.nProduct = 0x2001; return i; }, Outcome::Done, 0, true, nullptr},
    {"plain file, DfuSe device", [](DeviceConfig& c) { c.bDfuSe = true; }, [] { return Plain(100); },
     Outcome::DoesNotFit, 0, false, "DfuSe"},
    {"plain, device cannot download", [](DeviceConfig& c) { c.nAttributes = 0x02; }, [] { return Plain(100); },
     Outcome::DoesNotFit, 0, false, "downloads"},
    {"plain, empty firmware", nullptr, [] { return Plain(0); }, Outcome::Refused, 0, false, "no firmware"},

    {"DfuSe", [](DeviceConfig& c) { c = DfuSeConfig(); }, DfuSe, Outcome::Done, 0, true, "read back",
     DeviceEnd::Restarts},
    {"DfuSe, busy polls", [](DeviceConfig& c) { c = DfuSeConfig(); c.nPollMs = 40; c.nBusyPolls = 2; }, DfuSe,
     Outcome::Done, 0, true, nullptr, DeviceEnd::Restarts},
    {"DfuSe, cannot upload", [](DeviceConfig& c) { c = DfuSeConfig(); c.nAttributes = 0x05; }, DfuSe,
     Outcome::Done, 0, false, "not read back", DeviceEnd::Restarts},

    // The leave: its status is evidence like any other.
    {"DfuSe, short status after the leave", [](DeviceConfig& c) { c = DfuSeConfig(); c.eFinal = Final::ShortStatus; },
     DfuSe, Outcome::LinkFailed, 0, false, "5 bytes"},
    {"DfuSe, unknown state after the leave", [](DeviceConfig& c) { c = DfuSeConfig(); c.eFinal = Final::UnknownState; },
     DfuSe, Outcome::LinkFailed, 0, false, "99"},
    {"DfuSe, damaged status after the leave", [](DeviceConfig& c) { c = DfuSeConfig(); c.eFinal = Final::Damaged; },
     DfuSe, Outcome::LinkFailed, 0, false, "damaged"},
    {"DfuSe, errVERIFY after the leave", [](DeviceConfig& c) { c = DfuSeConfig(); c.eFinal = Final::Error; },
     DfuSe, Outcome::DeviceFailed, 7, false, "errVERIFY"},
    {"DfuSe, dfuERROR with status OK after the leave",
     [](DeviceConfig& c) { c = DfuSeConfig(); c.eFinal = Final::ErrorStatusOk; }, DfuSe, Outcome::DeviceFailed, 0,
     false, "dfuERROR"},
    {"DfuSe, tolerant and silent after the leave", [](DeviceConfig& c) { c = DfuSeConfig(); c.eFinal = Final::Silent; },
     DfuSe, Outcome::NotConfirmed, 0, false, "did not confirm"},
    {"DfuSe, not tolerant and silent after the leave",
     [](DeviceConfig& c) { c = DfuSeConfig(); c.nAttributes = 0x0B; c.eFinal = Final::Silent; }, DfuSe,
     Outcome::Done, 0, true, "restarts", DeviceEnd::Restarts},
    {"DfuSe, no target on alternate setting 0", [](DeviceConfig& c) { c = TwoAlternates(); },
     [] {
         FirmwareImage i;
         i.bDfuSe = true;
         i.targets = {{1, "Settings", {{0x1FFFC000, Random(16, 9)}}}};
         return i;
     },
     Outcome::Done, 0, true, "stays in DFU mode", DeviceEnd::StaysInDfuMode},

    // Elements that overlap, and layouts that would erase for hours.
    {"DfuSe, elements overlap in one target", [](DeviceConfig& c) { c = DfuSeConfig(); },
     [] {
         FirmwareImage i;
         i.bDfuSe = true;
         i.targets = {{0, "Application", {{0x08000000, Random(100, 1)}, {0x08010000, Random(10, 2)},
                                          {0x08000050, Random(100, 3)}}}};
         return i;
     },
     Outcome::DoesNotFit, 0, false, "0x08000000 (100 bytes, target 0 (\"Application\")) and its element at 0x08000050"},
    {"DfuSe, elements of two targets on one alternate setting overlap", [](DeviceConfig& c) { c = DfuSeConfig(); },
     [] {
         FirmwareImage i;
         i.bDfuSe = true;
         i.targets = {{0, "Application", {{0x08000000, Random(100, 1)}}}, {0, "Patch", {{0x08000063, Random(4, 2)}}}};
         return i;
     },
     Outcome::DoesNotFit, 0, false, "overlap"},
    {"DfuSe, the same addresses on two alternate settings", [](DeviceConfig& c) {
         c = DfuSeConfig();
         c.alternates.push_back("@Mirror /0x08000000/04*016Kg");
     },
     [] {
         FirmwareImage i;
         i.bDfuSe = true;
         i.targets = {{0, "Application", {{0x08000000, Random(100, 1)}}}, {1, "Mirror", {{0x08000000, Random(100, 2)}}}};
         return i;
     },
     Outcome::Done, 0, true, nullptr, DeviceEnd::Restarts},
    {"DfuSe, more pages than the erase limit", [](DeviceConfig& c) {
         c = DfuSeConfig();
         c.alternates = {"@Tiny /0x08000000/70000*016 g"};
     },
     [] {
         FirmwareImage i;
         i.bDfuSe = true;
         i.targets = {{0, "Tiny", {{0x08000000, Random(70000 * 16, 1)}}}};
         return i;
     },
     Outcome::DoesNotFit, 0, false, "65536 erase commands"},
    {"DfuSe, two alternate settings", [](DeviceConfig& c) { c = TwoAlternates(); },
     [] {
         FirmwareImage i = DfuSe();
         i.targets.push_back({1, "Settings", {{0x1FFFC000, Random(16, 9)}}});
         return i;
     },
     Outcome::Done, 0, true, nullptr, DeviceEnd::Restarts},
    {"DfuSe, unreadable memory is not read back", [](DeviceConfig& c) {
         c = DfuSeConfig();
         c.alternates = {"@Flash /0x08000000/04*016Kg", "@Secret /0x20000000/02*001Kf"};
     },
     [] {
         FirmwareImage i;
         i.bDfuSe = true;
         i.targets = {{1, "Secret", {{0x20000100, Random(600, 4)}}}};
         return i;
     },
     Outcome::Done, 0, false, "stays in DFU mode", DeviceEnd::StaysInDfuMode},
    {"DfuSe, errPROG at data block 2", [](DeviceConfig& c) { c = DfuSeConfig(); c.nFailStatus = 6; c.nFailAtBlock = 2; },
     DfuSe, Outcome::DeviceFailed, 6, false, "errPROG"},
    {"DfuSe, silent after 30 requests", [](DeviceConfig& c) { c = DfuSeConfig(); c.nSilentAfter = 30; }, DfuSe,
     Outcome::LinkFailed, 0, false, nullptr},
    {"DfuSe, damaged reply to request 40", [](DeviceConfig& c) { c = DfuSeConfig(); c.nDamageReply = 40; }, DfuSe,
     Outcome::LinkFailed, 0, false, "damaged"},
    {"DfuSe, wrong read-back", [](DeviceConfig& c) { c = DfuSeConfig(); c.bWrongReadBack = true; }, DfuSe,
     Outcome::ReadBackDiffers, 0, false, "0x0800"},
    {"DfuSe, element beyond the memory", [](DeviceConfig& c) { c = DfuSeConfig(); },
     [] {
         FirmwareImage i = DfuSe();
         i.targets[0].elements.push_back({0x080FFF00, Random(0x200, 5)});
         return i;
     },
     Outcome::DoesNotFit, 0, false, "outside"},
    {"DfuSe, element on a read-only page", [](DeviceConfig& c) {
         c = DfuSeConfig();
         c.alternates = {"@Flash /0x08000000/01*016Ka,03*016Kg"};
     },
     [] {
         FirmwareImage i;
         i.bDfuSe = true;
         i.targets = {{0, "Flash", {{0x08005000, Random(100, 6)}, {0x08003000, Random(100, 6)}}}};
         return i;
     },
     Outcome::DoesNotFit, 0, false, "erasable"},
    {"DfuSe, target without its alternate setting", [](DeviceConfig& c) { c = DfuSeConfig(); },
     [] {
         FirmwareImage i = DfuSe();
         i.targets[0].nAlternate = 3;
         return i;
     },
     Outcome::DoesNotFit, 0, false, "alternate"},
    {"DfuSe, memory not described", [](DeviceConfig& c) { c = DfuSeConfig(); c.alternates = {"Application"}; },
     DfuSe, Outcome::DoesNotFit, 0, false, "describe"},
    {"DfuSe file, plain device", nullptr, DfuSe, Outcome::DoesNotFit, 0, false, "plain DFU"},
};

class HostCase : public testing::TestWithParam<Case> {};

TEST_P(HostCase, AgainstTheSimulatedDevice) {
    const Case& c = GetParam();
    DeviceConfig cfg;
    if (c.configure) c.configure(cfg);
    Bench b(cfg);
    FirmwareImage image = c.image();
    CountingEvents events;
    events.pClock = &b.clock;
    if (c.cancel) c.cancel(events);
    const uint64_t tStart = b.clock.NowMs();
    HostResult r = Download(b.transfer, b.clock, image, events);

    EXPECT_EQ(c.expected, r.eOutcome) << r.strMessage;
    EXPECT_EQ(c.nStatus, r.nDeviceStatus);
    EXPECT_FALSE(r.strMessage.empty());
    if (c.inMessage) {
        EXPECT_NE(std::string::npos, r.strMessage.find(c.inMessage)) << r.strMessage;
    }
    // Only the requests each state allows, and no GETSTATUS before its time.
    EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
    // No wait without a bound: even a device that never finishes ends the run
    // within the busy limit and a reply timeout, on the clock.
    EXPECT_LE(b.clock.NowMs() - tStart, c.nMaxMs);

    switch (c.expected) {
    case Outcome::Done:
        EXPECT_EQ(c.bReadBack, r.bReadBack);
        EXPECT_EQ(static_cast<int>(c.eEnd), static_cast<int>(r.eEnd));
        ExpectWritten(b.device, image);
        EXPECT_EQ(c.eEnd != DeviceEnd::StaysInDfuMode, b.device.HasManifested());
        if (!events.progress.empty()) {
            EXPECT_EQ(events.progress.back().nTotal, events.progress.back().nDone);
        }
        break;
    case Outcome::DeviceFailed:
        // The error was cleared: the device waits in dfuIDLE for another try.
        EXPECT_EQ(2, b.device.State());
        break;
    case Outcome::DoesNotFit:
    case Outcome::Refused:
        // Nothing changed: no block, no erase, and only descriptors were read.
        EXPECT_TRUE(b.device.Blocks().empty());
        EXPECT_TRUE(b.device.Erased().empty());
        EXPECT_FALSE(b.device.HasManifested());
        break;
    default:
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostCase, testing::ValuesIn(kCases), [](const testing::TestParamInfo<Case>& info) {
    std::string s;
    for (const char* p = info.param.name; *p; ++p) s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
});

// Blocks and addresses as the device saw them: plain blocks numbered from 0
// in order; DfuSe data at pointer + (block - 2) x wTransferSize, an
// element's short end as block 2 at its own address, the pages erased
// exactly those the elements touch, each once, and the device left from the
// first element's address.
TEST(Host, BlocksAndAddressesOnTheDevice) {
    {
        Bench b(DeviceConfig{});
        FirmwareImage image = Plain(2500);
        CountingEvents events;
        ASSERT_EQ(Outcome::Done, Download(b.transfer, b.clock, image, events).eOutcome);
        ASSERT_EQ(3u, b.device.Blocks().size());
        for (uint16_t i = 0; i < 3; ++i) {
            EXPECT_EQ(i, b.device.Blocks()[i].nBlock);
            EXPECT_EQ(i * 1024u, b.device.Blocks()[i].nAddress);
        }
        EXPECT_EQ(452u, b.device.Blocks()[2].nLength);
    }
    {
        Bench b(DfuSeConfig());
        FirmwareImage image = DfuSe();
        CountingEvents events;
        ASSERT_EQ(Outcome::Done, Download(b.transfer, b.clock, image, events).eOutcome);
        std::vector<std::pair<uint8_t, uint32_t>> expected = {
            {0, 0x08000000}, {0, 0x08004000}, {0, 0x08010000}, {0, 0x08020000}, {0, 0x08040000}};
        EXPECT_EQ(expected, b.device.Erased());
        std::set<uint32_t> firstBlockAt;
        for (const dfusim::BlockRecord& r : b.device.Blocks()) {
            EXPECT_GE(r.nBlock, 2);
            EXPECT_LE(r.nLength, 1024u);
            if (r.nLength < 1024) {
                EXPECT_EQ(2, r.nBlock) << std::hex << r.nAddress;
            }
            if (r.nBlock == 2) firstBlockAt.insert(r.nAddress);
        }
        // The elements' starts, and the short ends of the first (5,000 bytes)
        // and the third (0x30001); the second is one short block.
        EXPECT_EQ((std::set<uint32_t>{0x08000000, 0x08001000, 0x08003F00, 0x08010000, 0x08040000}), firstBlockAt);
        EXPECT_EQ(0x08000000u, b.device.LeaveAddress());
        // The written runs are the elements (the second one follows the first's page).
        auto runs = b.device.WrittenRuns();
        ASSERT_EQ(3u, runs.size());
        EXPECT_EQ(0x08003F00u, runs[1].nAddress);
        EXPECT_EQ(0x200u, runs[1].data.size());
    }
}

// A plain download selects its memory before block 0: every block lands on
// the alternate setting chosen, whatever the device had selected.
TEST(Host, PlainBlocksGoToTheChosenMemory) {
    for (int nChosen : {0, 1}) {
        DeviceConfig cfg;
        cfg.nPlainAlternates = 2;
        cfg.nStartAlternate = static_cast<uint8_t>(1 - nChosen);
        Bench b(cfg);
        FirmwareImage image = Plain(2500);
        image.nPlainAlternate = nChosen;
        CountingEvents events;
        HostResult r = Download(b.transfer, b.clock, image, events);
        ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
        ASSERT_EQ(3u, b.device.Blocks().size());
        for (const dfusim::BlockRecord& block : b.device.Blocks()) EXPECT_EQ(nChosen, block.nAlternate);
    }
}

// The DFU functional descriptor is the one inside the DFU interface: a class
// descriptor (0x21) of another interface, such as a HID descriptor, is not it.
TEST(Host, FunctionalDescriptorBelongsToTheDfuInterface) {
    const std::vector<uint8_t> dfu = {9, 4, 1, 0, 0, 0xFE, 1, 2, 0};
    const std::vector<uint8_t> functional = {9, 0x21, 0x07, 0xE8, 0x03, 0x00, 0x02, 0x10, 0x01};  // 512-byte blocks
    const std::vector<uint8_t> hid = {9, 4, 0, 0, 1, 0x03, 0, 0, 0};
    const std::vector<uint8_t> hidClass = {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x40, 0x00};
    auto config = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> c = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
        for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
        c[2] = static_cast<uint8_t>(c.size());
        return c;
    };
    struct Row { const char* name; std::vector<uint8_t> cfg; Outcome expected; uint16_t nTransferSize; };
    const Row rows[] = {
        {"HID first, then DFU", config({hid, hidClass, dfu, functional}), Outcome::Done, 512},
        {"DFU without its own, then HID", config({dfu, hid, hidClass}), Outcome::DoesNotFit, 0},
        {"DFU, HID, then a stray one", config({dfu, hid, hidClass, functional}), Outcome::DoesNotFit, 0},
        {"a short one in the DFU interface", config({dfu, {5, 0x21, 7, 0, 0}, hid}), Outcome::DoesNotFit, 0},
    };
    for (const Row& row : rows) {
        DeviceConfig cfg;
        cfg.configuration = row.cfg;
        Bench b(cfg);
        HostResult r = Probe(b.transfer, b.clock);
        EXPECT_EQ(row.expected, r.eOutcome) << row.name << ": " << r.strMessage;
        if (row.expected == Outcome::Done) {
            EXPECT_EQ(row.nTransferSize, r.device.nTransferSize) << row.name;
            EXPECT_EQ(1, r.device.nInterface) << row.name;
        } else {
            EXPECT_NE(std::string::npos, r.strMessage.find("functional descriptor")) << row.name;
        }
    }
}

// The device is started at the start of the firmware: the lowest address of
// the target on alternate setting 0, whatever the order of the file.
TEST(Host, DfuSeStartsTheFirmwareAtItsLowestAddress) {
    Bench b(TwoAlternates());
    FirmwareImage image = DfuSeOutOfOrder();
    CountingEvents events;
    HostResult r = Download(b.transfer, b.clock, image, events);
    ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
    ExpectWritten(b.device, image);
    EXPECT_TRUE(b.device.HasManifested());
    EXPECT_EQ(0x08000000u, b.device.LeaveAddress());
    EXPECT_EQ(0, b.device.Alternate());
    EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
}

// An element longer than 16-bit block numbers reach from block 2: the pointer
// is set again and the numbers start over, with every byte in place.
TEST(Host, DfuSeBlockNumbersStartOverForLongElements) {
    DeviceConfig cfg = DfuSeConfig();
    cfg.nTransferSize = 8;
    Bench b(cfg);
    FirmwareImage image;
    image.bDfuSe = true;
    image.targets = {{0, "Flash", {{0x08020000, Random(8 * 65534 + 100, 11)}}}};
    CountingEvents events;
    HostResult r = Download(b.transfer, b.clock, image, events);
    ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
    EXPECT_TRUE(r.bReadBack);
    ExpectWritten(b.device, image);
    EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
}

// Polls wait out bwPollTimeout: the device flags any GETSTATUS before its
// time, and the host's waiting adds up to what the device asked for.
TEST(Host, PollsNeverEarlierThanThePollTimeout) {
    DeviceConfig cfg;
    cfg.nPollMs = 30;
    cfg.nBusyPolls = 2;
    Bench b(cfg);
    CountingEvents events;
    ASSERT_EQ(Outcome::Done, Download(b.transfer, b.clock, Plain(4096), events).eOutcome);
    EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
    // 4 blocks x 2 busy answers, and manifestation once.
    EXPECT_GE(b.clock.Slept(), (4u * 2u + 1u) * 30u);
    EXPECT_LT(b.clock.Slept(), (4u * 2u + 1u) * 30u + 30u);

    // The check itself: a GETSTATUS straight after a busy answer is flagged.
    dfusim::FakeClock clock;
    dfusim::Device device(cfg, &clock);
    std::vector<uint8_t> reply, block(16, 0x5A);
    device.Handle({0x21, 1, 0, 0, 16}, block, reply);
    device.Handle({0xA1, 3, 0, 0, 6}, {}, reply);
    ASSERT_EQ(4, reply[4]);  // dfuDNBUSY
    EXPECT_EQ(30, reply[1]);
    device.Handle({0xA1, 3, 0, 0, 6}, {}, reply);
    EXPECT_EQ(1u, device.Violations().size());
}

// A cancel while a late answer is awaited is heard within a second, and
// nothing more is sent to the device (it may still be at its work).
TEST(Host, CancelIsHeardWhileALateAnswerIsAwaited) {
    DeviceConfig cfg = DfuSeConfig();
    cfg.nSilentAfter = 20;  // in the middle of the erases
    Bench b(cfg);
    CountingEvents events;
    events.pClock = &b.clock;
    events.tCancelAt = b.clock.NowMs() + 2500;  // during the wait for request 21's answer
    HostResult r = Download(b.transfer, b.clock, DfuSe(), events);
    EXPECT_EQ(Outcome::Cancelled, r.eOutcome) << r.strMessage;
    EXPECT_NE(std::string::npos, r.strMessage.find("late to answer")) << r.strMessage;
    EXPECT_LE(b.clock.NowMs(), events.tCancelAt + 1000);
    EXPECT_EQ(21u, b.device.Requests());
}

// "Skip the check": a cancel during the read-back of a DfuSe download still
// starts the firmware, and says so; the outcome stays a cancel.
TEST(Host, SkippingTheCheckStillStartsTheFirmware) {
    Bench b(DfuSeConfig());
    struct SkipCheck : CountingEvents {
        bool IsCancelled() override { return !progress.empty() && progress.back().eStage == Stage::ReadingBack; }
    } events;
    HostResult r = Download(b.transfer, b.clock, DfuSe(), events);
    EXPECT_EQ(Outcome::Cancelled, r.eOutcome) << r.strMessage;
    EXPECT_TRUE(r.bCheckSkipped);
    EXPECT_TRUE(r.bComplete);
    EXPECT_FALSE(r.bReadBack);
    EXPECT_EQ(static_cast<int>(DeviceEnd::Restarts), static_cast<int>(r.eEnd));
    EXPECT_TRUE(b.device.HasManifested());
    EXPECT_EQ(0x08000000u, b.device.LeaveAddress());
    EXPECT_NE(std::string::npos, r.strMessage.find("The check was skipped")) << r.strMessage;
    EXPECT_NE(std::string::npos, r.strMessage.find("restarts")) << r.strMessage;
    ExpectWritten(b.device, DfuSe());
    EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
}

// Cancel between blocks: ABORT, and the device waits in dfuIDLE.
TEST(Host, CancelLeavesTheDeviceInDfuIdle) {
    for (bool bDfuSe : {false, true}) {
        Bench b(bDfuSe ? DfuSeConfig() : DeviceConfig{});
        CountingEvents events;
        events.nCancelAfter = 4;
        HostResult r = Download(b.transfer, b.clock, bDfuSe ? DfuSe() : Plain(8000), events);
        EXPECT_EQ(Outcome::Cancelled, r.eOutcome) << r.strMessage;
        EXPECT_EQ(2, b.device.State());
        EXPECT_FALSE(b.device.HasManifested());
        EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
    }
}

// Progress is by bytes, never goes back, and names the element being written.
TEST(Host, ProgressByBytes) {
    Bench b(DfuSeConfig());
    CountingEvents events;
    FirmwareImage image = DfuSe();
    ASSERT_EQ(Outcome::Done, Download(b.transfer, b.clock, image, events).eOutcome);
    ASSERT_FALSE(events.progress.empty());
    uint64_t last = 0;
    std::set<size_t> elements;
    for (const Progress& p : events.progress) {
        EXPECT_GE(p.nDone, last);
        EXPECT_LE(p.nDone, p.nTotal);
        last = p.nDone;
        if (p.eStage == Stage::Writing) elements.insert(p.nElement);
    }
    EXPECT_EQ((std::set<size_t>{0, 1, 2}), elements);
    const Progress& last_ = events.progress.back();
    EXPECT_EQ(2u * (5000 + 0x200 + 0x30001) + 5 * kPageWork, last_.nTotal);
    // Each stage in its own unit: the five pages, the image's bytes written and checked.
    EXPECT_EQ(5u, last_.nPagesToErase);
    EXPECT_EQ(5u, last_.nPagesErased);
    EXPECT_EQ(5000u + 0x200 + 0x30001, last_.nWritten);
    EXPECT_EQ(5000u + 0x200 + 0x30001, last_.nChecked);
}

// Probe reads what the wizard shows and changes nothing.
TEST(Host, ProbeReportsTheDevice) {
    DeviceConfig cfg = DfuSeConfig();
    cfg.alternates.push_back("@Settings  /0x1FFFC000/01*016 g");
    Bench b(cfg);
    HostResult r = Probe(b.transfer, b.clock);
    ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
    const DeviceReport& d = r.device;
    EXPECT_EQ(0x1209, d.nVendor);
    EXPECT_EQ(0x2001, d.nProduct);
    EXPECT_EQ(0x011A, d.nDfuVersion);
    EXPECT_EQ(1024, d.nTransferSize);
    EXPECT_EQ(0x07, d.nAttributes);
    EXPECT_FALSE(d.bRuntimeMode);
    EXPECT_EQ("Halvik", d.strManufacturer);
    ASSERT_EQ(2u, d.alternates.size());
    EXPECT_EQ("Application", d.alternates[0].strMemoryName);
    ASSERT_EQ(3u, d.alternates[0].memory.size());
    EXPECT_EQ(0x08020000u, d.alternates[0].memory[2].nStart);
    EXPECT_EQ(7u, d.alternates[0].memory[2].nPages);
    EXPECT_EQ(128u * 1024, d.alternates[0].memory[2].nPageSize);
    EXPECT_EQ(16u, d.alternates[1].memory[0].nPageSize);
    EXPECT_EQ(7, d.alternates[1].memory[0].nAccess);
    EXPECT_EQ(d.alternates[1].strName, d.alternateNames[1]);
    EXPECT_TRUE(b.device.Blocks().empty());
    EXPECT_EQ(2, b.device.State());

    std::string why;
    EXPECT_EQ(Outcome::Done, CheckFit(d, DfuSe(), why)) << why;
    EXPECT_EQ(Outcome::DoesNotFit, CheckFit(d, Plain(10), why));
    EXPECT_FALSE(why.empty());
}

TEST(Host, MemoryLayouts) {
    struct Layout { const char* text; bool ok; size_t nSegments; uint32_t nLastStart, nLastSize; uint8_t nAccess; };
    const Layout layouts[] = {
        {"@Application  /0x08000000/04*016Kg,01*064Kg,07*128Kg", true, 3, 0x08020000, 128 * 1024, 7},
        {"@SRAM /0x20000000/64*0001Ke", true, 1, 0x20000000, 1024, 5},
        {"@Two /0x08000000/2*1Mg/0x1FFF7800/01*512 a", true, 2, 0x1FFF7800, 512, 1},
        {"@Bytes /0x0/16*256Bg", true, 1, 0, 256, 7},
        {"@NoAddress/04*016Kg", false, 0, 0, 0, 0},
        {"Application", false, 0, 0, 0, 0},
        {"@Bad kind /0x08000000/04*016Kh", false, 0, 0, 0, 0},
        {"@Zero /0x08000000/00*016Kg", false, 0, 0, 0, 0},
        {"@Past 4 GiB /0xFFFF0000/02*064Kg", false, 0, 0, 0, 0},
        {"@Trailing /0x08000000/04*016Kg,", false, 0, 0, 0, 0},
        {"@Huge /0x0/99999999999*1Kg", false, 0, 0, 0, 0},
    };
    for (const Layout& l : layouts) {
        AlternateSetting alt;
        EXPECT_EQ(l.ok, ParseMemoryLayout(l.text, alt)) << l.text;
        EXPECT_EQ(l.ok, alt.bMemoryDescribed);
        if (!l.ok) continue;
        ASSERT_EQ(l.nSegments, alt.memory.size()) << l.text;
        EXPECT_EQ(l.nLastStart, alt.memory.back().nStart) << l.text;
        EXPECT_EQ(l.nLastSize, alt.memory.back().nPageSize) << l.text;
        EXPECT_EQ(l.nAccess, alt.memory.back().nAccess) << l.text;
    }
}

}  // namespace
