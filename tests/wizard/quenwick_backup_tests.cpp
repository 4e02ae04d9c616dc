// The copies the wizard keeps and the files it writes of a device's memory:
// written as new files only, read back by the real engine (Ostrel.dll) target
// by target, named per board and time, the last ten complete copies of each
// board kept with every one younger than a week, a series' original spared;
// and what is said when a copy cannot be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "common/files.h"
#include "base/text.h"
#include "common/scratch.h"
#include "engine/ostrel_report.h"
#include "wizard/kept/backup_store.h"
#include "wizard/run/download.h"
#include "wizard/shared/firmware_file.h"
#include "wizard/kept/record.h"

namespace {

using namespace quenwick;

std::string N(const std::wstring& s) { return Utf8(s); }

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

// The board a copy comes from: ours, without a serial number unless given,
// with one memory unless told.
DeviceReport Board(const std::string& strSerial = "", size_t nMemories = 1) {
    DeviceReport d;
    d.nVendor = 0x1209;
    d.nProduct = 0x2001;
    d.strSerial = strSerial;
    d.alternates.resize(nMemories);
    return d;
}

// A file's last write time set to so many days before now.
void WrittenDaysAgo(const std::wstring& path, double days) {
    uint64_t t = FileTimeNow() - static_cast<uint64_t>(days * 24 * 3600 * 1e7);
    FILETIME ft = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);  // the test's own handle, opened just above
}

// A kept copy is a DfuSe file the engine reads back target by target: the
// memories with their names, the runs at their addresses, the device's IDs.
TEST(QuenwickBackup, AKeptCopyReadsBackTargetByTarget) {
    ScratchFolder dir(L"quenwick-backup");
    FileKeeper keeper(Folder(dir), L"", &kTime);
    const FirmwareImage copy = TwoMemories();
    std::string why;
    ASSERT_TRUE(keeper.Keep(copy, Board(), why)) << why;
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
    DeviceReport board = Board();
    board.nProduct = 0x20AF;
    ASSERT_TRUE(keeper.Keep(copy, board, why)) << why;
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

// Never over an earlier copy: the same second gets a number. Of one board
// the ten complete copies written last stay, and every copy younger than a
// week, whatever dates their names carry (planted ones say 2031); another
// board's copies, files the wizard did not name, the file being downloaded
// and the copy just made are never touched.
TEST(QuenwickBackup, NeverOverwrittenAndTheLastTenOfTheBoardKept) {
    ScratchFolder dir(L"quenwick-backup");
    const std::wstring folder = Folder(dir);
    std::vector<std::wstring> old;  // written 30 + i days ago, named later each
    for (int i = 0; i < 12; ++i) {
        SYSTEMTIME t = kTime;
        t.wYear = 2031;
        t.wDay = static_cast<WORD>(28 - i);
        old.push_back(BackupFileName(L"1209-2001", t));
        ASSERT_TRUE(WriteFileBytes(dir.Path(old.back()), std::string("old")));
        WrittenDaysAgo(dir.Path(old.back()), 30 + i);
    }
    CopyMarks half;
    half.bHalfWritten = true;
    const std::wstring halfOld = BackupFileName(L"1209-2001", kTime, half), young = L"1209-2001 2020-01-01 00-00-00.dfu",
                       otherBoard = L"1209-2001 serial A1 2020-01-01 00-00-00.dfu", mine = L"1209-2001 my notes.dfu",
                       spare = old[11];  // the oldest, being downloaded
    for (const std::wstring& name : {halfOld, young, otherBoard, mine}) {
        ASSERT_TRUE(WriteFileBytes(dir.Path(name), std::string("x")));
        WrittenDaysAgo(dir.Path(name), name == young ? 2 : 60);
    }

    FileKeeper first(folder, dir.Path(spare), &kTime), second(folder, dir.Path(spare), &kTime);
    std::string why;
    ASSERT_TRUE(first.Keep(TwoMemories(), Board(), why)) << why;
    ASSERT_TRUE(second.Keep(TwoMemories(), Board(), why)) << why;
    EXPECT_EQ(first.Path(), dir.Path(L"1209-2001 2026-12-14 02-30-05.dfu"));
    EXPECT_EQ(second.Path(), dir.Path(L"1209-2001 2026-12-14 02-30-05 (2).dfu"));

    // The ten written last: the two new, the young one and the seven old
    // ones written last; the half-written one (old, and never among the ten)
    // is gone.
    std::set<std::wstring> expected = {L"1209-2001 2026-12-14 02-30-05.dfu", L"1209-2001 2026-12-14 02-30-05 (2).dfu",
                                       young, otherBoard, mine, spare};
    for (int i = 0; i < 7; ++i) expected.insert(old[i]);
    EXPECT_EQ(expected, FilesIn(folder));
}

// Which files go, as a table: by when they were written, complete copies
// counted, young ones and spared ones kept whatever else holds.
TEST(QuenwickBackup, FilesToPrune) {
    constexpr uint64_t kDay = 24ull * 3600 * 10000000;
    const uint64_t now = 1000 * kDay;
    struct Row { const char* name; std::vector<FoundFile> files; size_t nKeep; std::vector<std::wstring> spare;
                 std::vector<std::wstring> doomed; };
    const Row rows[] = {
        {"the oldest beyond the newest two", {{L"a", now - 30 * kDay}, {L"b", now - 20 * kDay}, {L"c", now - 10 * kDay}},
         2, {}, {L"a"}},
        {"a name's order does not count", {{L"z", now - 30 * kDay}, {L"a", now - 10 * kDay}, {L"m", now - 20 * kDay}},
         1, {}, {L"m", L"z"}},
        {"younger than a week stays", {{L"a", now - 6 * kDay}, {L"b", now - 5 * kDay}, {L"c", now - 1 * kDay}}, 1, {}, {}},
        {"written after now (a clock set back) stays", {{L"a", now + kDay}, {L"b", now - 30 * kDay}}, 0, {}, {L"b"}},
        {"half-written ones are not among the kept",
         {{L"h", now - 8 * kDay, false}, {L"a", now - 30 * kDay}, {L"b", now - 40 * kDay}}, 2, {}, {L"h"}},
        {"spared, whatever its age", {{L"a", now - 90 * kDay}, {L"b", now - 30 * kDay}}, 0, {L"A"}, {L"b"}},
    };
    for (const Row& row : rows) {
        std::vector<std::wstring> doomed = FilesToPrune(row.files, row.nKeep, now, row.spare);
        std::sort(doomed.begin(), doomed.end());
        EXPECT_EQ(row.doomed, doomed) << row.name;
    }
}

// Copies are per board (its serial number where it has one), say the memory
// of a plain device that has several, and while a series is open are marked
// half-written and name the series' original.
TEST(QuenwickBackup, NamesPerBoardMemoryAndSeries) {
    EXPECT_EQ(L"1209-2001", BoardName(0x1209, 0x2001, L""));
    EXPECT_EQ(L"1209-2001 serial A1_2-x.y", BoardName(0x1209, 0x2001, L"A1/2-x.y"));
    CopyMarks marks;
    EXPECT_TRUE(ParseBackupName(L"1209-2001 2026-12-14 02-30-05 memory 1 half-written (3).dfu", L"1209-2001", marks));
    EXPECT_EQ(1, marks.nMemory);
    EXPECT_TRUE(marks.bHalfWritten);
    EXPECT_EQ(3u, marks.nCopy);
    EXPECT_FALSE(ParseBackupName(L"1209-2001 serial A1 2026-12-14 02-30-05.dfu", L"1209-2001", marks));
    EXPECT_FALSE(ParseBackupName(L"1209-2001 2026-12-14 02-30-05 memory.dfu", L"1209-2001", marks));
    EXPECT_FALSE(ParseBackupName(L"1209-2001 2026-12-14 02-30-05 (1).dfu", L"1209-2001", marks));
    EXPECT_EQ(1, MemoryInCopyName(L"C:\\b\\1209-2001 serial A1 2026-12-14 02-30-05 memory 1 half-written.dfu"));
    EXPECT_EQ(-1, MemoryInCopyName(L"C:\\b\\1209-2001 2026-12-14 02-30-05.dfu"));
    EXPECT_EQ(-1, MemoryInCopyName(L"C:\\b\\firmware memory 1.dfu"));

    ScratchFolder dir(L"quenwick-backup");
    const std::wstring folder = Folder(dir);
    FirmwareImage plain;
    plain.nVendor = 0x1209;
    plain.nProduct = 0x2001;
    plain.plain = Bytes(3000, 5);
    plain.nPlainAlternate = 1;
    std::string why;
    FileKeeper first(folder, L"", &kTime);
    ASSERT_TRUE(first.Keep(plain, Board("A1", 2), why)) << why;
    EXPECT_EQ(dir.Path(L"1209-2001 serial A1 2026-12-14 02-30-05 memory 1.dfu"), first.Path());
    EXPECT_FALSE(first.SeriesWasOpen());

    // A download changed the board and failed: the next copy is of a
    // half-written device, and the original is the first one.
    OpenSeries(folder, first.Board(), first.Path());
    FileKeeper retry(folder, L"", &kTime);
    ASSERT_TRUE(retry.Keep(plain, Board("A1", 2), why)) << why;
    EXPECT_TRUE(retry.SeriesWasOpen());
    EXPECT_EQ(first.Path(), retry.Original());
    EXPECT_EQ(dir.Path(L"1209-2001 serial A1 2026-12-14 02-30-05 memory 1 half-written.dfu"), retry.Path());
    // Another board of the kind has no series.
    FileKeeper other(folder, L"", &kTime);
    ASSERT_TRUE(other.Keep(plain, Board("B2", 2), why)) << why;
    EXPECT_FALSE(other.SeriesWasOpen());
    // Opening again keeps the first original; a download that finished ends it.
    OpenSeries(folder, first.Board(), retry.Path());
    std::wstring original;
    EXPECT_TRUE(ReadSeries(folder, first.Board(), original));
    EXPECT_EQ(first.Path(), original);
    EndSeries(folder, first.Board());
    EXPECT_FALSE(ReadSeries(folder, first.Board(), original));
}

// A plain device that gave nothing back: unattended the download stops (no
// copy, no one told); in the window it goes on, and it is said.
TEST(QuenwickBackup, NothingGivenBack) {
    ScratchFolder dir(L"quenwick-backup");
    FirmwareImage empty;
    empty.nVendor = 0x1209;
    empty.nProduct = 0x2001;
    for (bool bRequire : {true, false}) {
        FileKeeper keeper(Folder(dir), L"", &kTime);
        keeper.RequireCopy(bRequire);
        std::string why;
        EXPECT_EQ(!bRequire, keeper.Keep(empty, Board(), why));
        EXPECT_TRUE(keeper.GaveNothing());
        EXPECT_FALSE(keeper.Failed());
        EXPECT_TRUE(keeper.Path().empty());
        if (bRequire) {
            EXPECT_NE(std::string::npos, why.find("gave back nothing")) << why;
        }
    }
    EXPECT_TRUE(FilesIn(Folder(dir)).empty());
}

// When the copy cannot be made, the keeper says why and leaves nothing.
TEST(QuenwickBackup, AFolderThatCannotBeWritten) {
    ScratchFolder dir(L"quenwick-backup");
    // A file where the folder should be.
    ASSERT_TRUE(WriteFileBytes(dir.Path(L"Backups"), std::string("in the way")));
    FileKeeper keeper(dir.Path(L"Backups"), L"", &kTime);
    std::string why;
    EXPECT_FALSE(keeper.Keep(TwoMemories(), Board(), why));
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

// Save over a file keeps what the system keeps for a replaced document: the
// old file's attributes stay, no backup is left behind, and a replacement
// that cannot be made leaves the old file as it was.
TEST(QuenwickBackup, ReplacingKeepsTheReplacedFilesAttributes) {
    ScratchFolder dir(L"quenwick-backup");
    const std::wstring old = dir.Path(L"board.dfu"), fresh = dir.Path(L"board.dfu.new1");
    ASSERT_TRUE(WriteFileBytes(old, std::string("before")));
    ASSERT_TRUE(SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(WriteFileBytes(fresh, std::string("after")));
    std::wstring error;
    ASSERT_TRUE(ReplaceKeeping(old, fresh, error)) << N(error);
    EXPECT_EQ(std::string("after"), ReadFileBytes(old).value_or(""));
    EXPECT_TRUE(GetFileAttributesW(old.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(std::set<std::wstring>{L"board.dfu"}, FilesIn(Folder(dir)));

    EXPECT_FALSE(ReplaceKeeping(old, dir.Path(L"missing.dfu"), error));
    EXPECT_NE(std::wstring::npos, error.find(L"could not be replaced")) << N(error);
    EXPECT_EQ(std::string("after"), ReadFileBytes(old).value_or(""));
    EXPECT_EQ(std::set<std::wstring>{L"board.dfu"}, FilesIn(Folder(dir)));
}

// The logs: never one over another; the last ones by when they were written
// and every one younger than a week stay, an old one goes whatever its name
// says, and the one just written always stays.
TEST(QuenwickBackup, LogsKeepTheLastOnesByWhenTheyWereWritten) {
    std::wstring strFirst = WriteDownloadLog(L"first\r\n", 3);
    ASSERT_FALSE(strFirst.empty());
    WrittenDaysAgo(strFirst, 30);
    const std::wstring planted = strFirst.substr(0, strFirst.rfind(L'\\')) + L"\\download 2031-01-01 00-00-00.000-00.txt";
    ASSERT_TRUE(WriteFileBytes(planted, std::string("planted")));
    WrittenDaysAgo(planted, 31);
    std::vector<std::wstring> written;
    for (int i = 0; i < 4; ++i) written.push_back(WriteDownloadLog(L"log " + std::to_wstring(i) + L"\r\n", 3));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(strFirst.c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(planted.c_str()));
    for (const std::wstring& path : written) {
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str())) << N(path);  // young, whatever nKeep
    }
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

// A reading or comparison that switched a board to DFU mode says so in
// place of "nothing changed", and how to restart it; otherwise the words stay.
TEST(QuenwickBackup, AReadingThatLeftTheBoardInDfuModeSaysSo) {
    DownloadResult r{Outcome::Done, L"Read 10 bytes. Nothing on the device was changed."};
    DownloadResult same = r;
    SayLeftInDfuMode(same);
    EXPECT_EQ(r.strMessage, same.strMessage);
    r.bLeftInDfuMode = true;
    SayLeftInDfuMode(r);
    EXPECT_EQ(std::wstring::npos, r.strMessage.find(L"Nothing on the device was changed")) << N(r.strMessage);
    EXPECT_NE(std::wstring::npos, r.strMessage.find(L"stays in it: unplug it and plug it in again")) << N(r.strMessage);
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
    EXPECT_EQ(L"Quenwick.exe /serial \"COM5\" /memory 1 /download \"C:\\b.dfu\"",
              DownloadCommandLine(serial, L"C:\\b.dfu", 1));
}

}  // namespace
