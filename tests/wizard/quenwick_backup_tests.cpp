// The copies the wizard keeps and the files it writes of a device's memory:
// written as new files only, read back by the real engine (Ostrel.dll) target
// by target, named per device and time, the last ten of each device kept;
// and what is said when a copy cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "common/files.h"
#include "common/scratch.h"
#include "engine/ostrel_report.h"
#include "wizard/backup_store.h"
#include "wizard/download.h"
#include "wizard/firmware_file.h"

namespace {

using namespace quenwick;

std::string N(const std::wstring& s) { return Narrow(s); }

std::vector<uint8_t> Bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// A copy as the host hands it over: two memories, the first with two runs.
FirmwareImage TwoMemories() {
    FirmwareImage image;
    image.nVendor = 0x1209;
    image.nProduct = 0x2001;
    image.nRelease = 0x0321;
    image.bDfuSe = true;
    image.targets = {{0, "Application", {{0x08000000, Bytes(0x8000, 1)}, {0x08010000, Bytes(0x10000, 2)}}},
                     {1, "Settings", {{0x08100800, Bytes(0x1000, 3)}}}};
    return image;
}

std::wstring Folder(const ScratchFolder& dir) {
    std::wstring s = dir.Path();
    return s.substr(0, s.size() - 1);  // without the trailing backslash
}

std::set<std::wstring> FilesIn(const std::wstring& folder) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.insert(found.cFileName);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

const SYSTEMTIME kTime = {2026, 12, 1, 14, 2, 30, 5, 0};

// A kept copy is a DfuSe file the engine reads back target by target: the
// memories with their names, the runs at their addresses, the device's IDs.
TEST(QuenwickBackup, AKeptCopyReadsBackTargetByTarget) {
    ScratchFolder dir(L"quenwick-backup");
    FileKeeper keeper(Folder(dir), L"", &kTime);
    const FirmwareImage copy = TwoMemories();
    std::string why;
    ASSERT_TRUE(keeper.Keep(copy, why)) << why;
    EXPECT_EQ(keeper.Path(), dir.Path(L"1209-2001 2026-12-14 02-30-05.dfu"));

    OstrelFileReport report = {};
    report.cbSize = sizeof report;
    ASSERT_EQ(OSTREL_REPORT_FILLED, OstrelReadFileReport(keeper.Path().c_str(), &report));
    EXPECT_EQ(OSTREL_VERDICT_VALID, report.nVerdict);
    EXPECT_EQ(1, report.bDfuSe);
    EXPECT_EQ(0x1209, report.nVendor);
    EXPECT_EQ(0x2001, report.nProduct);
    EXPECT_EQ(0x0321, report.nRelease);
    EXPECT_EQ(0x011A, report.nDfuVersion);
    ASSERT_EQ(2u, report.nTargets);
    ASSERT_EQ(3u, report.nElements);
    EXPECT_STREQ("Application", report.pTargets[0].szName);
    EXPECT_EQ(1, report.pTargets[0].bNamed);
    EXPECT_EQ(2u, report.pTargets[0].nElements);
    EXPECT_STREQ("Settings", report.pTargets[1].szName);
    EXPECT_EQ(1, report.pTargets[1].nAlternate);
    EXPECT_EQ(0x08010000u, report.pElements[1].nAddress);
    EXPECT_EQ(0x10000u, report.pElements[1].nSize);
    EXPECT_EQ(0x08100800u, report.pElements[2].nAddress);
    OstrelFreeFileReport(&report);

    FirmwareImage read;
    std::wstring error;
    ASSERT_EQ(Outcome::Done, LoadFirmware(keeper.Path(), read, error)) << N(error);
    ASSERT_EQ(2u, read.targets.size());
    for (size_t t = 0; t < 2; ++t) {
        EXPECT_EQ(copy.targets[t].nAlternate, read.targets[t].nAlternate);
        ASSERT_EQ(copy.targets[t].elements.size(), read.targets[t].elements.size());
        for (size_t e = 0; e < copy.targets[t].elements.size(); ++e)
            EXPECT_TRUE(copy.targets[t].elements[e].data == read.targets[t].elements[e].data) << t << "/" << e;
    }
}

// A plain copy: the firmware and a suffix with the device's IDs.
TEST(QuenwickBackup, APlainCopyIsTheFirmwareWithTheDevicesIds) {
    ScratchFolder dir(L"quenwick-backup");
    FileKeeper keeper(Folder(dir), L"", &kTime);
    FirmwareImage copy;
    copy.nVendor = 0x1209;
    copy.nProduct = 0x20AF;
    copy.nRelease = 0x2200;
    copy.plain = Bytes(70000, 4);
    std::string why;
    ASSERT_TRUE(keeper.Keep(copy, why)) << why;
    EXPECT_EQ(keeper.Path(), dir.Path(L"1209-20AF 2026-12-14 02-30-05.dfu"));
    FirmwareImage read;
    std::wstring error;
    ASSERT_EQ(Outcome::Done, LoadFirmware(keeper.Path(), read, error)) << N(error);
    EXPECT_FALSE(read.bDfuSe);
    EXPECT_TRUE(copy.plain == read.plain);
    EXPECT_EQ(0x1209, read.nVendor);
    EXPECT_EQ(0x20AF, read.nProduct);
    EXPECT_EQ(0x2200, read.nRelease);
}

// Never over an earlier copy: the same second gets a number; and of one
// device the newest ten stay, whatever else is in the folder.
TEST(QuenwickBackup, NeverOverwrittenAndTheLastTenKept) {
    ScratchFolder dir(L"quenwick-backup");
    const std::wstring folder = Folder(dir);
    // Older copies of this device, one of another device, and files the
    // wizard did not name.
    std::vector<std::wstring> old;
    for (int day = 1; day <= 12; ++day) {
        SYSTEMTIME t = kTime;
        t.wDay = static_cast<WORD>(day);
        old.push_back(BackupFileName(0x1209, 0x2001, t));
        ASSERT_TRUE(WriteFileBytes(dir.Path(old.back()), std::string("old")));
    }
    const std::wstring other = L"1209-2002 2026-12-01 02-30-05.dfu", mine = L"1209-2001 my notes.dfu",
                       spare = old[0];  // the file being downloaded: never pruned
    ASSERT_TRUE(WriteFileBytes(dir.Path(other), std::string("other")));
    ASSERT_TRUE(WriteFileBytes(dir.Path(mine), std::string("mine")));

    FileKeeper first(folder, dir.Path(spare), &kTime), second(folder, dir.Path(spare), &kTime);
    std::string why;
    ASSERT_TRUE(first.Keep(TwoMemories(), why)) << why;
    ASSERT_TRUE(second.Keep(TwoMemories(), why)) << why;
    EXPECT_EQ(first.Path(), dir.Path(L"1209-2001 2026-12-14 02-30-05.dfu"));
    EXPECT_EQ(second.Path(), dir.Path(L"1209-2001 2026-12-14 02-30-05 (2).dfu"));

    // Of the 14 copies the ten newest stay: the two new ones, days 12 to 5;
    // and day 1, which is being downloaded.
    std::set<std::wstring> expected = {L"1209-2001 2026-12-14 02-30-05.dfu", L"1209-2001 2026-12-14 02-30-05 (2).dfu",
                                       other, mine, spare};
    for (int day = 5; day <= 12; ++day) expected.insert(old[day - 1]);
    EXPECT_EQ(expected, FilesIn(folder));
}

// When the copy cannot be made, the keeper says why and leaves nothing.
TEST(QuenwickBackup, AFolderThatCannotBeWritten) {
    ScratchFolder dir(L"quenwick-backup");
    // A file where the folder should be.
    ASSERT_TRUE(WriteFileBytes(dir.Path(L"Backups"), std::string("in the way")));
    FileKeeper keeper(dir.Path(L"Backups"), L"", &kTime);
    std::string why;
    EXPECT_FALSE(keeper.Keep(TwoMemories(), why));
    EXPECT_TRUE(keeper.Failed());
    EXPECT_TRUE(keeper.Path().empty());
    EXPECT_NE(std::string::npos, why.find("Backups")) << why;
    EXPECT_EQ(std::set<std::wstring>{L"Backups"}, FilesIn(Folder(dir)));
}

// /upload's file: new, or nothing written; read back through the engine.
TEST(QuenwickBackup, AMemoryFileIsNewOrNotWritten) {
    ScratchFolder dir(L"quenwick-backup");
    std::wstring error;
    ASSERT_EQ(Outcome::Done, WriteMemoryFile(dir.Path(L"device.dfu"), TwoMemories(), error)) << N(error);
    FirmwareImage read;
    ASSERT_EQ(Outcome::Done, LoadFirmware(dir.Path(L"device.dfu"), read, error)) << N(error);
    EXPECT_EQ(2u, read.targets.size());

    ASSERT_TRUE(WriteFileBytes(dir.Path(L"taken.dfu"), std::string("someone's")));
    EXPECT_EQ(Outcome::Refused, WriteMemoryFile(dir.Path(L"taken.dfu"), TwoMemories(), error));
    EXPECT_NE(std::wstring::npos, error.find(L"never writes over a file")) << N(error);
    EXPECT_EQ(std::string("someone's"), ReadFileBytes(dir.Path(L"taken.dfu")).value_or(""));

    EXPECT_EQ(Outcome::NotKept, WriteMemoryFile(dir.Path(L"no such folder\\device.dfu"), TwoMemories(), error));
    EXPECT_NE(std::wstring::npos, error.find(L"cannot be made")) << N(error);
}

// The user's folder for copies, made when missing.
TEST(QuenwickBackup, TheFolderIsUnderLocalApplicationData) {
    std::wstring folder, error;
    ASSERT_TRUE(BackupFolder(folder, error)) << N(error);
    EXPECT_EQ(L"\\Pellarin\\Backups", folder.substr(folder.size() - std::min<size_t>(folder.size(), 17)));
    DWORD attributes = GetFileAttributesW(folder.c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The command line a sentence gives for putting a copy back.
TEST(QuenwickBackup, TheCommandLineThatPutsItBack) {
    Request serial;
    serial.eLink = Link::Serial;
    serial.strTarget = L"COM5";
    EXPECT_EQ(L"Quenwick.exe /serial \"COM5\" /download \"C:\\b\\1209-2001 x.dfu\"",
              DownloadCommandLine(serial, L"C:\\b\\1209-2001 x.dfu"));
    Request usb;
    usb.eLink = Link::Usb;
    usb.strTarget = L"Halvik Marivex";
    usb.strSerial = L"A1";
    usb.strLocation = L"Port_#0001.Hub_#0002";
    EXPECT_EQ(L"Quenwick.exe /usb \"Halvik Marivex\" /serialnumber \"A1\" /location \"Port_#0001.Hub_#0002\" "
              L"/download \"C:\\b.dfu\"",
              DownloadCommandLine(usb, L"C:\\b.dfu"));
}

}  // namespace
