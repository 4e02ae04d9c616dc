// The simulated device in its application mode, read by the DFU host through
// the link codec in one process: what the host sees of a board running its
// firmware, and how the board comes to DFU mode after DFU_DETACH, by itself
// (bitWillDetach) or at the USB reset.
#include <gtest/gtest.h>

#include "host_bench.h"

using namespace quenwick;
using dfusim::DeviceConfig;
using hostbench::Bench;

namespace {

DeviceConfig AppMode(uint8_t nAttributes) {
    DeviceConfig c;
    c.bAppMode = true;
    c.nAppProduct = 0x2002;
    c.nAttributes = nAttributes;
    return c;
}

// Reads the state the device reports in DFU_GETSTATUS on its DFU interface.
uint8_t StatusState(Bench& b, uint16_t nInterface) {
    SetupPacket s;
    s.bmRequestType = 0xA1;
    s.bRequest = 3;
    s.wIndex = nInterface;
    s.wLength = 6;
    uint8_t reply[6] = {};
    size_t n = 0;
    EXPECT_EQ(TransferStatus::Ok, b.transfer.Transfer(s, reply, n, ReplyWait{1000}));
    EXPECT_EQ(6u, n);
    return reply[4];
}

TEST(DfusimAppMode, RunsItsFirmwareUntilDetachedThenDfuModeByItself) {
    Bench b(AppMode(0x0F));
    HostResult app = Probe(b.transfer, b.clock);
    ASSERT_EQ(Outcome::Done, app.eOutcome) << app.strMessage;
    EXPECT_TRUE(app.device.bRuntimeMode);
    EXPECT_TRUE(app.device.WillDetach());
    EXPECT_EQ(1, app.device.nInterface);  // after the firmware's own interface
    EXPECT_EQ(0x2002, app.device.nProduct);
    EXPECT_EQ(0, StatusState(b, 1));  // appIDLE
    EXPECT_TRUE(b.device.InAppMode());

    HostResult detach = Detach(b.transfer, b.clock, app.device);
    ASSERT_EQ(Outcome::Done, detach.eOutcome) << detach.strMessage;
    EXPECT_FALSE(b.device.InAppMode());
    HostResult dfu = Probe(b.transfer, b.clock);
    ASSERT_EQ(Outcome::Done, dfu.eOutcome) << dfu.strMessage;
    EXPECT_FALSE(dfu.device.bRuntimeMode);
    EXPECT_EQ(0x2001, dfu.device.nProduct);
    EXPECT_EQ(2, StatusState(b, 0));  // dfuIDLE
    EXPECT_TRUE(b.device.Violations().empty()) << b.device.Violations().front();
}

TEST(DfusimAppMode, WithoutWillDetachWaitsInAppDetachForTheReset) {
    Bench b(AppMode(0x07));
    HostResult app = Probe(b.transfer, b.clock);
    ASSERT_EQ(Outcome::Done, app.eOutcome) << app.strMessage;
    EXPECT_FALSE(app.device.WillDetach());
    ASSERT_EQ(Outcome::Done, Detach(b.transfer, b.clock, app.device).eOutcome);
    EXPECT_TRUE(b.device.WaitsForReset());
    EXPECT_EQ(1, StatusState(b, 1));  // appDETACH, still running its firmware
    EXPECT_TRUE(Probe(b.transfer, b.clock).device.bRuntimeMode);

    b.device.UsbReset();
    EXPECT_FALSE(b.device.InAppMode());
    EXPECT_FALSE(Probe(b.transfer, b.clock).device.bRuntimeMode);
    EXPECT_TRUE(b.device.Violations().empty()) << b.device.Violations().front();
}

TEST(DfusimAppMode, ARunningBoardRefusesDownloadsAndNotesThem) {
    Bench b(AppMode(0x0F));
    FirmwareImage image;
    image.plain.assign(2048, 0x5A);
    hostbench::CountingEvents events;
    // The host itself refuses a board in application mode; the request sent
    // by hand is what a careless host would send.
    EXPECT_EQ(Outcome::NotFound, Download(b.transfer, b.clock, image, events).eOutcome);
    SetupPacket s;
    s.bmRequestType = 0x21;
    s.bRequest = 1;  // DFU_DNLOAD
    s.wIndex = 1;
    s.wLength = 16;
    uint8_t data[16] = {};
    size_t n = 0;
    EXPECT_EQ(TransferStatus::Stalled, b.transfer.Transfer(s, data, n, ReplyWait{1000}));
    ASSERT_EQ(1u, b.device.Violations().size());
    EXPECT_EQ("request 1 of type 33 to interface 1 in appIDLE", b.device.Violations().front());
    EXPECT_TRUE(b.device.InAppMode());
    EXPECT_TRUE(b.device.Blocks().empty());
}

}  // namespace
