// What a download erases is kept first, and a device's memory is read or
// compared without changing it: the host against the simulated device with
// known contents (a fill seed), in the same process. A copy is checked byte
// for byte against what the device held, and putting it back restores the
// device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "common/dfu_builder.h"
#include "host_bench.h"
#include "wizard/core/dfu_file.h"

using namespace quenwick;
using dfusim::DeviceConfig;
using hostbench::Bench;
using hostbench::CountingEvents;
using hostbench::Random;

namespace {

constexpr uint32_t kSeed = 0x5EED;

// Keeps the copy in memory, and what the device had gone through when it
// was asked to.
struct MemoryKeeper : IBackupKeeper {
    const dfusim::Device* pDevice = nullptr;
    std::vector<FirmwareImage> kept;
    size_t nErasedWhenAsked = 0, nBlocksWhenAsked = 0;
    std::string strRefuse;  // not empty: refuse with these words
    bool Keep(const FirmwareImage& backup, const DeviceReport&, std::string& strWhy) override {
        if (pDevice) {
            nErasedWhenAsked = pDevice->Erased().size();
            nBlocksWhenAsked = pDevice->Blocks().size();
        }
        if (!strRefuse.empty()) {
            strWhy = strRefuse;
            return false;
        }
        kept.push_back(backup);
        return true;
    }
};

DeviceConfig Filled(bool bDfuSe) {
    DeviceConfig c;
    c.bDfuSe = bDfuSe;
    c.nFillSeed = kSeed;
    c.nPlainSize = 64 * 1024;
    c.nRelease = 0x0321;
    c.bBackInDfuMode = true;  // so that a copy can be put back after a download
    if (bDfuSe) c.alternates = {"@Application  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "@Settings /0x08100000/08*002Kg"};
    return c;
}

// Over both memories: pages of the first (0 and 1 joined, then the 64 KiB
// page and two 128 KiB ones joined) and two pages of the second.
FirmwareImage TwoTargets() {
    FirmwareImage image;
    image.bDfuSe = true;
    image.targets.push_back({0, "Application",
                             {{0x08000000, Random(5000, 1)},
                              {0x08003F00, Random(0x200, 2)},
                              {0x08010000, Random(0x30001, 3)}}});
    image.targets.push_back({1, "Settings", {{0x08100800, Random(3000, 4)}}});
    return image;
}

FirmwareImage Plain(size_t n, unsigned seed = 7) {
    FirmwareImage image;
    image.plain = Random(n, seed);
    return image;
}

// Every byte the device holds is what it held from the start.
void ExpectAsFilled(const dfusim::Device& device, const char* when) {
    const DeviceConfig& c = device.Config();
    if (!c.bDfuSe) {
        std::vector<uint8_t> fill(c.nPlainSize);
        for (uint32_t i = 0; i < c.nPlainSize; ++i) fill[i] = dfusim::FillByte(c.nFillSeed, 0, i);
        EXPECT_TRUE(fill == device.PlainFirmware()) << when << ": " << device.PlainFirmware().size() << " bytes";
        return;
    }
    for (size_t alt = 0; alt < c.alternates.size(); ++alt) {
        AlternateSetting layout;
        ASSERT_TRUE(ParseMemoryLayout(c.alternates[alt], layout));
        for (const MemorySegment& m : layout.memory)
            for (uint64_t a = m.nStart; a < m.End(); ++a)
                ASSERT_EQ(dfusim::FillByte(c.nFillSeed, static_cast<uint8_t>(alt), static_cast<uint32_t>(a)),
                          device.ReadWritten(static_cast<uint8_t>(alt), static_cast<uint32_t>(a)))
                    << when << ": alternate " << alt << " address " << std::hex << a;
    }
}

// The copy holds exactly the pages the download erased, whole, one element
// per run of adjacent pages, one target per memory named as its layout, with
// the device's IDs; every byte what the device held there.
TEST(Keep, ADfuSeDownloadKeepsExactlyThePagesItErases) {
    Bench b(Filled(true));
    MemoryKeeper keeper;
    keeper.pDevice = &b.device;
    CountingEvents events;
    HostResult r = Download(b.transfer, b.clock, TwoTargets(), events, &keeper);
    ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
    EXPECT_TRUE(r.bKept);
    ASSERT_EQ(1u, keeper.kept.size());
    EXPECT_EQ(0u, keeper.nErasedWhenAsked);  // kept before the first erase
    EXPECT_EQ(0u, keeper.nBlocksWhenAsked);
    const FirmwareImage& copy = keeper.kept[0];
    EXPECT_TRUE(copy.bDfuSe);
    EXPECT_EQ(0x1209, copy.nVendor);
    EXPECT_EQ(0x2001, copy.nProduct);
    EXPECT_EQ(0x0321, copy.nRelease);
    struct Want { uint8_t nAlternate; const char* name; uint32_t nAddress; size_t nSize; };
    const Want want[] = {{0, "Application", 0x08000000, 0x8000},
                         {0, "Application", 0x08010000, 0x50000},
                         {1, "Settings", 0x08100800, 0x1000}};
    std::vector<Want> got;
    for (const ImageTarget& t : copy.targets)
        for (const ImageElement& e : t.elements) {
            got.push_back({t.nAlternate, t.strName.c_str(), e.nAddress, e.data.size()});
            for (size_t i = 0; i < e.data.size(); ++i)
                ASSERT_EQ(dfusim::FillByte(kSeed, t.nAlternate, static_cast<uint32_t>(e.nAddress + i)), e.data[i])
                    << std::hex << e.nAddress + i;
        }
    ASSERT_EQ(2u, copy.targets.size());
    ASSERT_EQ(3u, got.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(want[i].nAlternate, got[i].nAlternate) << i;
        EXPECT_STREQ(want[i].name, got[i].name) << i;
        EXPECT_EQ(want[i].nAddress, got[i].nAddress) << i;
        EXPECT_EQ(want[i].nSize, got[i].nSize) << i;
    }
    // Exactly the pages erased, no more and no fewer.
    std::set<std::pair<uint8_t, uint32_t>> erased(b.device.Erased().begin(), b.device.Erased().end()), kept;
    for (const Want& w : want)
        for (uint32_t a = w.nAddress; a < w.nAddress + w.nSize;) {
            kept.insert({w.nAlternate, a});
            a += w.nAlternate == 1 ? 0x800 : a < 0x08010000 ? 0x4000 : a < 0x08020000 ? 0x10000 : 0x20000;
        }
    EXPECT_EQ(kept, erased);
    EXPECT_EQ(std::vector<std::string>(), b.device.Violations());

    // Put back, the device holds again what it held.
    HostResult back = Download(b.transfer, b.clock, copy, events, nullptr);
    ASSERT_EQ(Outcome::Done, back.eOutcome) << back.strMessage;
    ExpectAsFilled(b.device, "after the copy was put back");
    EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
}

// A download that fails at a random block after the erase, then the copy put
// back: the device is as it was. Seeded and printed; PELLARIN_BACKUP_SEED
// runs one seed again.
TEST(Keep, AFailedDownloadPutBackLeavesTheDeviceAsBefore) {
    const char* pszSeed = std::getenv("PELLARIN_BACKUP_SEED");
    const unsigned seed = pszSeed ? static_cast<unsigned>(std::strtoul(pszSeed, nullptr, 10)) : std::random_device()();
    std::printf("PELLARIN_BACKUP_SEED=%u\n", seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 6; ++round) {
        const bool bDfuSe = round % 2 == 0;
        DeviceConfig cfg = Filled(bDfuSe);
        FirmwareImage image = bDfuSe ? TwoTargets() : Plain(9000, round);
        unsigned nBlocks = static_cast<unsigned>((image.plain.size() + 1023) / 1024);
        for (const ImageTarget& t : image.targets)
            for (const ImageElement& e : t.elements) nBlocks += static_cast<unsigned>((e.data.size() + 1023) / 1024);
        cfg.nFailAtBlock = 1 + rng() % nBlocks;
        cfg.nFailStatus = static_cast<uint8_t>(std::vector<int>{3, 4, 6, 7}[rng() % 4]);
        SCOPED_TRACE("round " + std::to_string(round) + ", fails at block " + std::to_string(cfg.nFailAtBlock));
        Bench b(cfg);
        MemoryKeeper keeper;
        CountingEvents events;
        HostResult r = Download(b.transfer, b.clock, image, events, &keeper);
        ASSERT_EQ(Outcome::DeviceFailed, r.eOutcome) << r.strMessage;
        ASSERT_EQ(std::vector<std::string>(), b.device.Violations());
        EXPECT_TRUE(r.bChanged);
        ASSERT_TRUE(r.bKept);
        ASSERT_EQ(1u, keeper.kept.size());
        // The copy goes back as any file does: it fits the device it came from.
        const FirmwareImage copy = keeper.kept[0];  // the keeper keeps another before it goes back
        std::string why;
        EXPECT_EQ(Outcome::Done, CheckFit(r.device, copy, why)) << why;
        HostResult back = Download(b.transfer, b.clock, copy, events, &keeper);
        ASSERT_EQ(Outcome::Done, back.eOutcome) << back.strMessage << "\n"
                                                << testing::PrintToString(b.device.Violations());
        ExpectAsFilled(b.device, "after the copy was put back");
        EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
    }
}

// When the copy cannot be made, nothing on the device changes: no erase, no
// block, the device waits in dfuIDLE, and the sentence says why.
struct NotKeptCase {
    const char* name;
    std::function<void(DeviceConfig&)> configure;
    std::function<FirmwareImage()> image;
    Outcome expected;
    const char* inMessage;
    const char* refuse = "";  // the keeper refuses with these words
    size_t nCancelAfter = SIZE_MAX;
};

const NotKeptCase kNotKept[] = {
    {"DfuSe, cannot upload", [](DeviceConfig& c) { c.nAttributes = 0x05; }, TwoTargets, Outcome::NotKept,
     "does not upload"},
    {"DfuSe, pages not readable",
     [](DeviceConfig& c) { c.alternates = {"@Flash /0x08000000/02*016Kg,02*016Kf", "@Settings /0x08100000/08*002Kg"}; },
     [] {
         FirmwareImage i;
         i.bDfuSe = true;
         i.targets = {{0, "Flash", {{0x08007000, Random(0x2000, 1)}}}};
         return i;
     },
     Outcome::NotKept, "at 0x08008000"},
    {"DfuSe, upload refused", [](DeviceConfig& c) { c.nRefuseUploadAt = 3; }, TwoTargets, Outcome::NotKept,
     "errUNKNOWN"},
    {"DfuSe, short upload", [](DeviceConfig& c) { c.nShortUploadAt = 2; }, TwoTargets, Outcome::NotKept,
     "gave 512 of the 1024 bytes asked for at 0x08000400"},
    {"DfuSe, the copy cannot be written", nullptr, TwoTargets, Outcome::NotKept, "the disk is full",
     "The copy could not be written: the disk is full."},
    {"plain, cannot upload", [](DeviceConfig& c) { c.nAttributes = 0x05; }, [] { return Plain(3000); },
     Outcome::NotKept, "does not upload"},
    {"plain, upload refused", [](DeviceConfig& c) { c.nRefuseUploadAt = 1; }, [] { return Plain(3000); },
     Outcome::NotKept, "refused DFU_UPLOAD"},
    {"plain, the copy cannot be written", nullptr, [] { return Plain(3000); }, Outcome::NotKept, "no access",
     "The folder cannot be written: no access"},
    // Any failure while the copy is read stops the run for want of a copy.
    {"DfuSe, silent while it is read", [](DeviceConfig& c) { c.nSilentAfter = 20; }, TwoTargets,
     Outcome::NotKept, "did not answer"},
    {"DfuSe, SET_INTERFACE refused while it is read", [](DeviceConfig& c) { c.strRefuse = "SET_INTERFACE"; c.nRefuseAt = 2; },
     TwoTargets, Outcome::NotKept, "alternate setting 1"},
    {"DfuSe, SET_ADDRESS refused while it is read", [](DeviceConfig& c) { c.strRefuse = "SET_ADDRESS"; c.nRefuseAt = 2; },
     TwoTargets, Outcome::NotKept, "refused DFU_DNLOAD"},
    {"DfuSe, ABORT refused while it is read", [](DeviceConfig& c) { c.strRefuse = "ABORT"; },
     TwoTargets, Outcome::NotKept, "refused DFU_ABORT"},
    {"plain, SET_INTERFACE refused while it is read", [](DeviceConfig& c) { c.strRefuse = "SET_INTERFACE"; },
     [] { return Plain(3000); }, Outcome::NotKept, "alternate setting 0"},
    {"DfuSe, cancelled while it is read", nullptr, TwoTargets, Outcome::Cancelled, "unchanged", "", 4},
};

class NotKept : public testing::TestWithParam<NotKeptCase> {};

TEST_P(NotKept, NothingOnTheDeviceChanges) {
    const NotKeptCase& c = GetParam();
    bool bDfuSe = c.image().bDfuSe;
    DeviceConfig cfg = Filled(bDfuSe);
    if (c.configure) c.configure(cfg);
    Bench b(cfg);
    MemoryKeeper keeper;
    keeper.strRefuse = c.refuse;
    CountingEvents events;
    events.nCancelAfter = c.nCancelAfter;
    HostResult r = Download(b.transfer, b.clock, c.image(), events, &keeper);
    EXPECT_EQ(c.expected, r.eOutcome) << r.strMessage;
    EXPECT_NE(std::string::npos, r.strMessage.find(c.inMessage)) << r.strMessage;
    if (c.expected == Outcome::NotKept) {
        const std::string tail = "so what the device holds could not be kept; nothing was changed.";
        EXPECT_EQ(tail, r.strMessage.substr(r.strMessage.size() - std::min(tail.size(), r.strMessage.size())))
            << r.strMessage;
        if (!cfg.nSilentAfter) {
            EXPECT_EQ(2, b.device.State());
        }
    }
    EXPECT_FALSE(r.bChanged);
    EXPECT_FALSE(r.bKept);
    EXPECT_TRUE(b.device.Erased().empty());
    EXPECT_TRUE(b.device.Blocks().empty());
    ExpectAsFilled(b.device, "after the run");
    EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
}

INSTANTIATE_TEST_SUITE_P(Table, NotKept, testing::ValuesIn(kNotKept),
                         [](const testing::TestParamInfo<NotKeptCase>& info) {
                             std::string s;
                             for (const char* p = info.param.name; *p; ++p)
                                 s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return s;
                         });

// Without a keeper (/nobackup) nothing is read first, and a device that
// cannot upload takes the download; a plain device that gives nothing back
// holds nothing to lose, so the download goes on without a copy.
TEST(Keep, WithoutAKeeperOrWithNothingToKeep) {
    {
        DeviceConfig cfg = Filled(true);
        cfg.nAttributes = 0x05;
        Bench b(cfg);
        CountingEvents events;
        HostResult r = Download(b.transfer, b.clock, TwoTargets(), events, nullptr);
        EXPECT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
        EXPECT_FALSE(r.bKept);
        EXPECT_EQ(0u, b.device.Uploads());
    }
    {
        // An empty plain memory: the keeper is handed an empty copy and,
        // taking it, lets the download go on; refusing it stops it unchanged.
        for (bool bTake : {true, false}) {
            Bench b(DeviceConfig{});
            MemoryKeeper keeper;
            if (!bTake) keeper.strRefuse = "The device gave back nothing of its memory when it was read";
            CountingEvents events;
            HostResult r = Download(b.transfer, b.clock, Plain(3000), events, &keeper);
            EXPECT_EQ(bTake ? Outcome::Done : Outcome::NotKept, r.eOutcome) << r.strMessage;
            EXPECT_FALSE(r.bKept);
            EXPECT_EQ(bTake, r.bReadBack);
            EXPECT_EQ(bTake ? 1u : 0u, keeper.kept.size());
            if (bTake) {
                EXPECT_TRUE(keeper.kept[0].plain.empty());
            }
            if (!bTake) {
                EXPECT_TRUE(b.device.Blocks().empty());
            }
        }
    }
}

// A plain device with several memories: the copy says which it came from,
// and a plain reading is bounded: one that never ends its memory with a
// short block is stopped at kPlainReadLimit, and nothing is changed.
TEST(Keep, PlainCopiesSayTheirMemoryAndReadingIsBounded) {
    {
        DeviceConfig cfg = Filled(false);
        cfg.nPlainAlternates = 2;
        Bench b(cfg);
        MemoryKeeper keeper;
        CountingEvents events;
        FirmwareImage image = Plain(3000);
        image.nPlainAlternate = 1;
        HostResult r = Download(b.transfer, b.clock, image, events, &keeper);
        ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
        ASSERT_EQ(1u, keeper.kept.size());
        EXPECT_EQ(1, keeper.kept[0].nPlainAlternate);
    }
    DeviceConfig cfg = Filled(false);
    cfg.nPlainSize = static_cast<uint32_t>(kPlainReadLimit + 64 * 1024);
    Bench b(cfg);
    MemoryKeeper keeper;
    CountingEvents events;
    HostResult r = Download(b.transfer, b.clock, Plain(3000), events, &keeper);
    EXPECT_EQ(Outcome::NotKept, r.eOutcome) << r.strMessage;
    EXPECT_NE(std::string::npos, r.strMessage.find("without ending its memory")) << r.strMessage;
    EXPECT_LE(b.device.Uploads(), kPlainReadLimit / 1024 + 2);
    EXPECT_TRUE(b.device.Blocks().empty());
    EXPECT_EQ(2, b.device.State());
}

// Progress while the copy is read: by bytes, to its total, never back.
TEST(Keep, ProgressCountsTheCopy) {
    Bench b(Filled(true));
    MemoryKeeper keeper;
    CountingEvents events;
    ASSERT_EQ(Outcome::Done, Download(b.transfer, b.clock, TwoTargets(), events, &keeper).eOutcome);
    uint64_t last = 0;
    bool bKeeping = false;
    for (const Progress& p : events.progress) {
        EXPECT_GE(p.nKept, last);
        EXPECT_LE(p.nKept, p.nKeepTotal);
        last = p.nKept;
        bKeeping = bKeeping || p.eStage == Stage::Keeping;
    }
    EXPECT_TRUE(bKeeping);
    EXPECT_EQ(0x8000u + 0x50000 + 0x1000, events.progress.back().nKept);
    EXPECT_EQ(events.progress.back().nKeepTotal, events.progress.back().nKept);
}

// What the window asks before anything is erased, from a probe alone.
TEST(Keep, CanKeepSaysWhyBeforeAnythingIsErased) {
    struct Row { const char* name; std::function<void(DeviceConfig&)> configure; FirmwareImage image; bool ok; const char* words; };
    FirmwareImage onUnreadable;
    onUnreadable.bDfuSe = true;
    onUnreadable.targets = {{0, "Flash", {{0x08005000, Random(100, 1)}}}};
    const Row rows[] = {
        {"DfuSe", nullptr, TwoTargets(), true, ""},
        {"plain", [](DeviceConfig& c) { c.bDfuSe = false; }, Plain(100), true, ""},
        {"no upload", [](DeviceConfig& c) { c.nAttributes = 0x05; }, TwoTargets(), false, "does not upload"},
        {"a page it cannot read", [](DeviceConfig& c) { c.alternates = {"@Flash /0x08000000/01*016Kg,03*016Kf"}; },
         onUnreadable, false, "memory \"Flash\" (alternate setting 0) at 0x08004000"},
    };
    for (const Row& row : rows) {
        DeviceConfig cfg = Filled(true);
        if (row.configure) row.configure(cfg);
        Bench b(cfg);
        HostResult probe = Probe(b.transfer, b.clock);
        ASSERT_EQ(Outcome::Done, probe.eOutcome) << row.name;
        std::string why;
        EXPECT_EQ(row.ok, CanKeep(probe.device, row.image, why)) << row.name << ": " << why;
        EXPECT_NE(std::string::npos, why.find(row.words)) << row.name << ": " << why;
        EXPECT_EQ(0u, b.device.Uploads());
    }
}

// The whole readable memory: every readable segment of every alternate,
// skipping the unreadable, adjacent ones joined; plain all it gives.
TEST(ReadDevice, ReadsEveryReadableByteAndChangesNothing) {
    {
        DeviceConfig cfg = Filled(true);
        cfg.alternates = {"@Application /0x08000000/02*016Kg,01*016Kf,01*064Kg", "@Settings /0x08100000/08*002Kg"};
        Bench b(cfg);
        CountingEvents events;
        FirmwareImage memory;
        HostResult r = ReadDevice(b.transfer, b.clock, events, memory);
        ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
        ASSERT_EQ(2u, memory.targets.size());
        EXPECT_EQ("Application", memory.targets[0].strName);
        EXPECT_EQ("Settings", memory.targets[1].strName);
        ASSERT_EQ(2u, memory.targets[0].elements.size());
        EXPECT_EQ(0x08000000u, memory.targets[0].elements[0].nAddress);
        EXPECT_EQ(0x8000u, memory.targets[0].elements[0].data.size());
        EXPECT_EQ(0x0800C000u, memory.targets[0].elements[1].nAddress);
        EXPECT_EQ(0x10000u, memory.targets[0].elements[1].data.size());
        ASSERT_EQ(1u, memory.targets[1].elements.size());
        EXPECT_EQ(0x4000u, memory.targets[1].elements[0].data.size());
        for (const ImageTarget& t : memory.targets)
            for (const ImageElement& e : t.elements)
                for (size_t i = 0; i < e.data.size(); ++i)
                    ASSERT_EQ(dfusim::FillByte(kSeed, t.nAlternate, static_cast<uint32_t>(e.nAddress + i)), e.data[i]);
        EXPECT_TRUE(b.device.Blocks().empty());
        EXPECT_TRUE(b.device.Erased().empty());
        EXPECT_EQ(2, b.device.State());
        EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
    }
    {
        Bench b(Filled(false));
        CountingEvents events;
        FirmwareImage memory;
        HostResult r = ReadDevice(b.transfer, b.clock, events, memory);
        ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
        EXPECT_FALSE(memory.bDfuSe);
        EXPECT_EQ(b.device.PlainFirmware(), memory.plain);
        EXPECT_EQ(0x0321, memory.nRelease);
    }
}

TEST(ReadDevice, WhatCannotBeRead) {
    struct Row { const char* name; std::function<void(DeviceConfig&)> configure; Outcome expected; const char* words; };
    const Row rows[] = {
        {"no upload", [](DeviceConfig& c) { c.nAttributes = 0x05; }, Outcome::NotKept, "does not upload"},
        {"an empty plain memory", [](DeviceConfig& c) { c.nFillSeed = 0; }, Outcome::NotKept, "nothing"},
        {"two plain memories, none chosen", [](DeviceConfig& c) { c.nPlainAlternates = 2; }, Outcome::DoesNotFit,
         "Choose"},
        {"refused", [](DeviceConfig& c) { c.nRefuseUploadAt = 5; }, Outcome::NotKept, "errUNKNOWN"},
        {"DfuSe, nothing readable", [](DeviceConfig& c) { c.bDfuSe = true; c.alternates = {"@Flash /0x0/4*1Kf"}; },
         Outcome::NotKept, "no memory"},
        {"DfuSe, short", [](DeviceConfig& c) { c.bDfuSe = true; c.nShortUploadAt = 7; }, Outcome::NotKept, "gave 512"},
    };
    for (const Row& row : rows) {
        DeviceConfig cfg = Filled(false);
        row.configure(cfg);
        Bench b(cfg);
        CountingEvents events;
        FirmwareImage memory;
        HostResult r = ReadDevice(b.transfer, b.clock, events, memory);
        EXPECT_EQ(row.expected, r.eOutcome) << row.name << ": " << r.strMessage;
        EXPECT_NE(std::string::npos, r.strMessage.find(row.words)) << row.name << ": " << r.strMessage;
        EXPECT_TRUE(memory.plain.empty() && memory.targets.empty()) << row.name;
        EXPECT_EQ(2, b.device.State()) << row.name;
        EXPECT_EQ(std::vector<std::string>(), b.device.Violations()) << row.name;
    }
}

// The image as the filled device holds it, where the image has data.
FirmwareImage AsFilled(FirmwareImage image) {
    for (size_t i = 0; i < image.plain.size(); ++i) image.plain[i] = dfusim::FillByte(kSeed, 0, static_cast<uint32_t>(i));
    for (ImageTarget& t : image.targets)
        for (ImageElement& e : t.elements)
            for (size_t i = 0; i < e.data.size(); ++i)
                e.data[i] = dfusim::FillByte(kSeed, t.nAlternate, static_cast<uint32_t>(e.nAddress + i));
    return image;
}

// A comparison reads, never writes: equal, or the first address that
// differs; the device sees no DNLOAD data block, no erase, no leave.
TEST(Verify, EqualOrTheFirstDifferenceAndNoWrite) {
    for (bool bDfuSe : {true, false}) {
        SCOPED_TRACE(bDfuSe ? "DfuSe" : "plain");
        Bench b(Filled(bDfuSe));
        CountingEvents events;
        FirmwareImage image = AsFilled(bDfuSe ? TwoTargets() : Plain(5000));
        HostResult same = Verify(b.transfer, b.clock, image, events);
        EXPECT_EQ(Outcome::Done, same.eOutcome) << same.strMessage;
        EXPECT_TRUE(same.bReadBack);
        EXPECT_FALSE(same.bChanged);

        FirmwareImage other = image;
        if (bDfuSe) other.targets[1].elements[0].data[1234] ^= 0x40;
        else other.plain[4321] ^= 0x40;
        HostResult differs = Verify(b.transfer, b.clock, other, events);
        EXPECT_EQ(Outcome::ReadBackDiffers, differs.eOutcome) << differs.strMessage;
        EXPECT_NE(std::string::npos, differs.strMessage.find(bDfuSe ? "0x08100CD2" : "byte 4321")) << differs.strMessage;

        EXPECT_TRUE(b.device.Blocks().empty());
        EXPECT_TRUE(b.device.Erased().empty());
        EXPECT_FALSE(b.device.HasManifested());
        EXPECT_EQ(2, b.device.State());
        EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
    }
    // After a download it holds the file.
    Bench b(Filled(false));
    CountingEvents events;
    ASSERT_EQ(Outcome::Done, Download(b.transfer, b.clock, Plain(5000), events, nullptr).eOutcome);
    EXPECT_EQ(Outcome::Done, Verify(b.transfer, b.clock, Plain(5000), events).eOutcome);
}

TEST(Verify, WhatCannotBeCompared) {
    struct Row { const char* name; std::function<void(DeviceConfig&)> configure; FirmwareImage image; Outcome expected; const char* words; };
    FirmwareImage onUnreadable;
    onUnreadable.bDfuSe = true;
    onUnreadable.targets = {{0, "Flash", {{0x08005000, Random(100, 1)}}}};
    FirmwareImage otherVendor = TwoTargets();
    otherVendor.nVendor = 0x0000;  // no maker's ID
    const Row rows[] = {
        {"no upload", [](DeviceConfig& c) { c.nAttributes = 0x05; }, TwoTargets(), Outcome::DoesNotFit, "does not upload"},
        {"unreadable memory", [](DeviceConfig& c) { c.alternates = {"@Flash /0x08000000/01*016Kg,03*016Kf"}; },
         onUnreadable, Outcome::DoesNotFit, "at 0x08005000"},
        {"another vendor's file", nullptr, otherVendor, Outcome::DoesNotFit, "vendor 0x0000"},
        {"a plain file", nullptr, Plain(100), Outcome::DoesNotFit, "plain DFU"},
        {"cancelled", nullptr, AsFilled(TwoTargets()), Outcome::Cancelled, "comparison was cancelled"},
    };
    for (const Row& row : rows) {
        DeviceConfig cfg = Filled(true);
        if (row.configure) row.configure(cfg);
        Bench b(cfg);
        CountingEvents events;
        if (row.expected == Outcome::Cancelled) events.nCancelAfter = 3;
        HostResult r = Verify(b.transfer, b.clock, row.image, events);
        EXPECT_EQ(row.expected, r.eOutcome) << row.name << ": " << r.strMessage;
        EXPECT_NE(std::string::npos, r.strMessage.find(row.words)) << row.name << ": " << r.strMessage;
        EXPECT_TRUE(b.device.Blocks().empty());
        EXPECT_TRUE(b.device.Erased().empty());
        EXPECT_EQ(2, b.device.State()) << row.name;
        EXPECT_EQ(std::vector<std::string>(), b.device.Violations()) << row.name;
    }
}

// The file's bytes, against the tests' own builder (its own CRC): the
// suffix with the IDs and release, the prefix, each target and element.
TEST(DfuFile, BytesAsTheTestsBuilderMakesThem) {
    FirmwareImage image = TwoTargets();
    image.nVendor = 0x1209;
    image.nProduct = 0x2001;
    image.nRelease = 0x0321;
    image.targets[1].strName.clear();  // an unnamed target
    dfutest::DfuSe d;
    for (const ImageTarget& t : image.targets) {
        dfutest::Target target{t.strName.empty() ? 0u : 1u, t.strName, {}, t.nAlternate};
        for (const ImageElement& e : t.elements) target.elements.push_back({e.nAddress, e.data});
        d.targets.push_back(target);
    }
    dfutest::Suffix suffix{0x0321, 0x2001, 0x1209, 0x011A};
    EXPECT_TRUE(dfutest::WithSuffix(dfutest::BuildDfuSe(d), suffix) == BuildDfuFile(image));

    FirmwareImage plain = Plain(777);
    plain.nVendor = 0x1209;
    plain.nProduct = 0x2001;
    plain.nRelease = 0x0100;
    EXPECT_TRUE(dfutest::WithSuffix(plain.plain, {0x0100, 0x2001, 0x1209, 0x0100}) == BuildDfuFile(plain));
}

// A transport that carries less than the device's wTransferSize in one
// transfer (WinUSB: 4,096 bytes), and records a request that asks for more.
struct Limited : IControlTransfer {
    IControlTransfer& inner;
    size_t nMax;
    size_t nLongest = 0;
    Limited(IControlTransfer& i, size_t n) : inner(i), nMax(n) {}
    TransferStatus Transfer(const SetupPacket& setup, uint8_t* pData, size_t& nDone, const ReplyWait& wait) override {
        nLongest = std::max<size_t>(nLongest, setup.wLength);
        return inner.Transfer(setup, pData, nDone, wait);
    }
    size_t MaxDataStage() const override { return nMax; }
};

// Devices place DfuSe block N at pointer + (N - 2) x wTransferSize, and some
// boot ROMs at pointer + (N - 2) x the request's own wLength. Elements and
// pages whose sizes are not multiples of the block size end in short blocks;
// a download with its copy, the copy put back, a reading of the whole device
// and a comparison land on the same bytes with either reading, with full
// blocks and with blocks cut to what the transport carries. Checked in what
// the device really holds, not in what the wizard read back.
TEST(BlockAddress, EitherReadingOfABlockLandsOnTheSameBytes) {
    struct Row { bool bByLength; uint16_t nTransferSize; size_t nMax; };
    const Row rows[] = {{false, 1024, 0xFFFF}, {true, 1024, 0xFFFF}, {false, 8192, 4096}, {true, 8192, 4096}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.bByLength ? "by wLength" : "by wTransferSize") + ", transfer size " +
                     std::to_string(row.nTransferSize));
        DeviceConfig cfg = Filled(true);
        cfg.alternates = {"@Flash /0x08000000/24*1000 g"};  // pages of 1000 bytes
        cfg.nTransferSize = row.nTransferSize;
        cfg.bAddressByLength = row.bByLength;
        Bench b(cfg);
        Limited link(b.transfer, row.nMax);
        FirmwareImage image;
        image.bDfuSe = true;
        image.targets = {{0, "Flash", {{0x08000000, Random(20000, 1)}, {0x08005007, Random(1500, 2)}}}};
        MemoryKeeper keeper;
        CountingEvents events;
        HostResult r = Download(link, b.clock, image, events, &keeper);
        ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
        EXPECT_TRUE(r.bReadBack);
        EXPECT_LE(link.nLongest, row.nMax);
        for (const ImageTarget& t : image.targets)
            for (const ImageElement& e : t.elements)
                for (size_t i = 0; i < e.data.size(); ++i)
                    ASSERT_EQ(e.data[i], b.device.ReadWritten(0, static_cast<uint32_t>(e.nAddress + i)))
                        << std::hex << e.nAddress + i;
        // The copy: the 22 pages erased, one run of 22,000 bytes, as they were.
        ASSERT_EQ(1u, keeper.kept.size());
        ASSERT_EQ(1u, keeper.kept[0].targets.size());
        const std::vector<ImageElement>& kept = keeper.kept[0].targets[0].elements;
        ASSERT_EQ(1u, kept.size());
        EXPECT_EQ(22000u, kept[0].data.size());
        for (size_t i = 0; i < kept[0].data.size(); ++i)
            ASSERT_EQ(dfusim::FillByte(kSeed, 0, static_cast<uint32_t>(0x08000000 + i)), kept[0].data[i]) << i;

        // Compared: equal, and a byte changed in the short end is found where it is.
        EXPECT_EQ(Outcome::Done, Verify(link, b.clock, image, events).eOutcome);
        FirmwareImage other = image;
        other.targets[0].elements[0].data[19999] ^= 0x01;
        HostResult differs = Verify(link, b.clock, other, events);
        EXPECT_EQ(Outcome::ReadBackDiffers, differs.eOutcome) << differs.strMessage;
        EXPECT_NE(std::string::npos, differs.strMessage.find("0x08004E1F")) << differs.strMessage;

        // Put back, then read whole: 24,000 bytes, every one as it was.
        HostResult back = Download(link, b.clock, keeper.kept[0], events, nullptr);
        ASSERT_EQ(Outcome::Done, back.eOutcome) << back.strMessage;
        ExpectAsFilled(b.device, "after the copy was put back");
        FirmwareImage memory;
        HostResult read = ReadDevice(link, b.clock, events, memory);
        ASSERT_EQ(Outcome::Done, read.eOutcome) << read.strMessage;
        ASSERT_EQ(1u, memory.targets.size());
        ASSERT_EQ(1u, memory.targets[0].elements.size());
        EXPECT_EQ(24000u, memory.targets[0].elements[0].data.size());
        EXPECT_TRUE(AsFilled(memory).targets[0].elements[0].data == memory.targets[0].elements[0].data);
        EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
    }
}

// A plain device behind a transport that carries less than its transfer
// size: blocks of what the transport carries, written and read back whole.
TEST(BlockAddress, PlainBlocksNoLongerThanTheTransportCarries) {
    DeviceConfig cfg;
    cfg.nTransferSize = 8192;
    Bench b(cfg);
    Limited link(b.transfer, 4096);
    CountingEvents events;
    HostResult r = Download(link, b.clock, Plain(20000), events, nullptr);
    ASSERT_EQ(Outcome::Done, r.eOutcome) << r.strMessage;
    EXPECT_TRUE(r.bReadBack);
    EXPECT_EQ(Plain(20000).plain, b.device.PlainFirmware());
    EXPECT_EQ(4096u, link.nLongest);
    EXPECT_EQ(std::vector<std::string>(), b.device.Violations());
}

}  // namespace
