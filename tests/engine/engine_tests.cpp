// Ostrel.dll as its callers use it: files on disk, the registry's serial
// ports and SetupAPI's devices, through the exported functions.
#include <gtest/gtest.h>

#include <cwchar>
#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/dfu_builder.h"
#include "common/files.h"
#include "common/scratch.h"
#include "engine/dfu_file.h"
#include "engine/ostrel.h"
#include "engine/ostrel_report.h"

using namespace dfutest;

namespace {

// Exercises the engine through its exported functions, the way its callers do: IsDFUFileValid on
// files written into a scratch folder, GetCOMPortNames and OstrelListNames against values added
// under the serial device map key, and GetUSBDeviceNames against devices registered through
// SetupAPI. File tests go through Ask, which calls both IsDFUFileValid overloads and fails the
// test when they disagree, so every file check covers both. Registry values and devices the tests
// add carry marks (a per-process value-name prefix, an instance-ID mark) so that only they are
// removed afterwards and they can be told apart from what the system already lists. Device tests
// remove leftover marked devices before they start and again before any assertion can stop them.
// Result lists are turned into std::vector so whole lists can be compared in one assertion.
std::vector<std::wstring> ToVector(const CStringList& list) {
    std::vector<std::wstring> v;
    // GetNext returns the element at pos and moves pos on, leaving it null after the tail, so the
    // vector keeps the list's order.
    for (POSITION pos = list.GetHeadPosition(); pos;) v.emplace_back(list.GetNext(pos).GetString());
    return v;
}

// The numbers start at 0x12345, which no 16-bit field can hold, so a test can see whether
// IsDFUFileValid wrote them at all.
struct Answer {
    bool valid = false;
    std::wstring description;
    unsigned vendor = 0x12345, product = 0x12345, release = 0x12345;
};

Answer Ask(const std::wstring& path) {
    Answer a;
    CString desc;
    a.valid = Ostrel::IsDFUFileValid(CString(path.c_str()), desc, a.vendor, a.product, a.release);
    a.description = desc.GetString();
    // The overload without numbers must give the same verdict; descriptions are compared only when
    // the file is valid.
    CString desc2;
    bool valid2 = Ostrel::IsDFUFileValid(CString(path.c_str()), desc2);
    EXPECT_EQ(valid2, a.valid) << "the two overloads disagree";
    if (a.valid) {
        EXPECT_EQ(std::wstring(desc2.GetString()), a.description);
    }
    return a;
}

// A folder of its own under the temporary folder, removed afterwards with
// everything in it, however deep.
class EngineFiles : public ::testing::Test {
protected:
    // A fatal assertion in SetUp stops the test before its body runs, so no test writes into a
    // folder that was not made.
    void SetUp() override { ASSERT_TRUE(m_scratch.Made()); }

    // A failed write is only an EXPECT, so the path is still returned; tests call Make again with
    // the same name to replace a file's contents.
    std::wstring Make(const std::wstring& name, const Bytes& bytes) {
        std::wstring path = m_dir + L"\\" + name;
        EXPECT_TRUE(WriteFileBytes(path, bytes)) << "cannot write the test file";
        return path;
    }

    ScratchFolder m_scratch{L"ostrel"};
    // m_scratch is declared before m_dir, so it is built first; swapping the two members would
    // read Path() from an unbuilt folder.
    const std::wstring m_dir = m_scratch.Path().substr(0, m_scratch.Path().size() - 1);  // no trailing backslash
};

DfuSe TwoNamedTargets() {
    DfuSe d;
    Target a;
    a.named = 1;
    a.name = "Application";
    a.elements = {{0x00008000, Pattern(300, 5)}};
    Target b;
    b.alternate = 1;
    b.named = 1;
    // The bytes 0xE9 and 0xFF come back as U+00E9 and U+00FF in the description checked below.
    b.name = "R\xE9glages \xFF";
    b.elements = {{0x00070000, Pattern(20, 6)}};
    d.targets = {a, b};
    return d;
}

TEST_F(EngineFiles, ValidFilesGiveNumbersAndDescription) {
    // The description joins the targets' names with ", " in target order.
    Answer a = Ask(Make(L"dfuse.dfu", WithSuffix(BuildDfuSe(TwoNamedTargets()), DfuSeSuffix())));
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.description, L"Application, R\u00e9glages \u00ff");
    EXPECT_EQ(a.vendor, 0x1209u);
    EXPECT_EQ(a.product, 0x2002u);
    EXPECT_EQ(a.release, 0x0200u);

    // A plain file with a suffix gives an empty description and the suffix's numbers as written,
    // 0xFFFF included.
    Suffix s;
    s.vendor = 0x1234;
    s.product = 0xFFFF;
    s.release = 0x0001;
    Answer p = Ask(Make(L"plain.dfu", WithSuffix(Pattern(1000), s)));
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.description, L"");
    EXPECT_EQ(p.vendor, 0x1234u);
    EXPECT_EQ(p.product, 0xFFFFu);
    EXPECT_EQ(p.release, 0x0001u);

    // One bit flipped in the middle of the firmware is enough to break the CRC.
    EXPECT_FALSE(Ask(Make(L"crc.dfu", [] {
                     Bytes b = WithSuffix(Pattern(1000));
                     b[500] ^= 0x10;
                     return b;
                 }())).valid);
    EXPECT_FALSE(Ask(Make(L"empty.dfu", {})).valid);
}

// A file of several MiB, as large firmware is.
constexpr size_t kLarge = 8u << 20;

// Files of one block exactly, of a block and one byte, and of many blocks:
// every block counts, the ones at a block boundary and the last one too. The
// heap hands the same buffer to the next call, so a byte more than was read
// would show as a bad CRC.
TEST_F(EngineFiles, LargeFilesAreReadWhole) {
    const size_t kMiB = 1u << 20, kBlock = dfu::kReadBlockSize;
    for (size_t size : {kBlock, kBlock + 1, 3 * kMiB + 5, kLarge, kLarge + 2 * kMiB + 7}) {
        DfuSe d;
        Target t;
        t.named = 1;
        t.name = "Big";
        // The firmware length is chosen so the built file is exactly size bytes, which the
        // assertion below checks; seeding the pattern with size gives each file different
        // contents.
        t.elements = {{0x00008000, Pattern(size - 11 - 274 - 8 - 16, static_cast<std::uint32_t>(size))}};
        d.targets = {t};
        Bytes file = WithSuffix(BuildDfuSe(d), DfuSeSuffix());
        ASSERT_EQ(file.size(), size);
        std::wstring path = Make(L"big.dfu", file);
        Answer a = Ask(path);
        EXPECT_TRUE(a.valid) << size;
        EXPECT_EQ(a.description, L"Big");
        // For size equal to kBlock, kBlock and 2 * kBlock + 5 lie past the end and are skipped,
        // and (size - 1) / kBlock * kBlock is 0; for larger files that expression is the start of
        // the last block.
        for (size_t at : {size_t(0), kBlock - 1, kBlock, 2 * kBlock + 5, size / 2 + 1, (size - 1) / kBlock * kBlock,
                          size - 17, size - 1}) {
            if (at >= size) continue;
            Bytes bad = file;
            bad[at] ^= 0x40;
            // Writes over big.dfu, so path now names the changed file.
            Make(L"big.dfu", bad);
            EXPECT_FALSE(Ask(path).valid) << "byte " << at << " of " << size << " changed";
        }
    }
}

TEST_F(EngineFiles, WhatIsNotAReadableFileIsFalse) {
    std::wstring sub = m_dir + L"\\folder.dfu";
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    // A missing file, a folder, a file in a missing folder, an empty path and the NUL device under
    // two spellings.
    for (const std::wstring& path : {m_dir + L"\\missing.dfu", sub, m_dir + L"\\no such folder\\x.dfu", std::wstring(),
                                     std::wstring(L"NUL"), std::wstring(L"\\\\.\\NUL")}) {
        Answer a = Ask(path);
        EXPECT_FALSE(a.valid) << std::string(path.begin(), path.end());
        EXPECT_EQ(a.vendor, 0x12345u) << "numbers are only set on true";
    }
}

TEST_F(EngineFiles, PathsOfMaxPathCharactersOrMoreAreFalse) {
    Bytes file = WithSuffix(Pattern(64));
    std::wstring dir = m_dir + L"\\" + std::wstring(150, L'd');
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + dir).c_str(), nullptr));
    for (size_t length : {259, 260, 300}) {
        // name counts the file name with its ".dfu"; the assertion leaves room for at least one
        // 'f' before it.
        size_t name = length - dir.size() - 1;
        ASSERT_GT(name, 4u);
        std::wstring path = dir + L"\\" + std::wstring(name - 4, L'f') + L".dfu";
        ASSERT_EQ(path.size(), length);
        ASSERT_TRUE(WriteFileBytes(L"\\\\?\\" + path, file));
        // Only the 259-character path, the one below MAX_PATH (260), is expected to be valid when
        // asked with the plain form.
        EXPECT_EQ(Ask(path).valid, length < MAX_PATH) << length << " characters";
    }
}

TEST_F(EngineFiles, NonAsciiNamesAreRead) {
    // Latin, Danish, CJK characters and one outside the Basic Multilingual Plane, which takes a
    // surrogate pair in UTF-16.
    const std::wstring name = L"Firmw\u00e4re \u00d8resund \u65e5\u672c \U0001F680";
    EXPECT_TRUE(Ask(Make(name + L".dfu", WithSuffix(Pattern(77)))).valid);
    Bytes bad = WithSuffix(Pattern(77));
    bad[3] ^= 1;
    EXPECT_FALSE(Ask(Make(name + L" bad.dfu", bad)).valid);
    EXPECT_FALSE(Ask(m_dir + L"\\" + name + L" missing.dfu").valid);
}

// Another program's handle: whatever it may do with the file, the engine reads
// along as long as that handle shares reading.
TEST_F(EngineFiles, FileHeldOpenByAnotherHandle) {
    // By the platform's sharing rules, the rows that expect true need the engine to ask only for
    // reading and to share writing and deleting; the last row refuses any second open.
    std::wstring path = Make(L"held.dfu", WithSuffix(Pattern(500)));
    struct Holder {
        DWORD access, share;
        bool valid;
    } holders[] = {
        {GENERIC_WRITE, FILE_SHARE_READ, true},
        {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
        {GENERIC_READ, 0, false},  // a reader that shares nothing keeps everyone out
    };
    for (const Holder& h : holders) {
        // The holder opens first, so the engine's open is the one tested against its access and
        // sharing.
        HANDLE other = CreateFileW(path.c_str(), h.access, h.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Ask(path).valid, h.valid) << std::hex << h.access << " " << h.share;
        CloseHandle(other);
        EXPECT_TRUE(Ask(path).valid) << "valid again once the other handle is closed";
    }
}

// Opening and reading leave contents, size and times alone, and no handle
// stays open behind (an exclusive writer can open the file right after).
TEST_F(EngineFiles, FilesAreNeverWrittenOrKeptOpen) {
    // The flipped byte 100 in a file over 8 MiB can only be found by reading to the end; earlyOut
    // keeps its early-ending byte 5 and is padded to 13 MiB.
    Bytes bigBad = WithSuffix(Pattern(kLarge + (3u << 20), 3));
    bigBad[100] ^= 1;
    Bytes earlyOut = BuildDfuSe(TwoNamedTargets());
    earlyOut[5] = 2;  // a DfuSe version that ends the reading at once
    earlyOut.resize(kLarge + (5u << 20));
    const Bytes contents[] = {WithSuffix(BuildDfuSe(TwoNamedTargets()), DfuSeSuffix()), WithSuffix(Pattern(kLarge, 2)),
                              bigBad, WithSuffix(earlyOut), Bytes(10, 0xAB)};
    int i = 0;
    for (const Bytes& bytes : contents) {
        std::wstring path = Make(L"keep" + std::to_wstring(i++) + L".dfu", bytes);
        WIN32_FILE_ATTRIBUTE_DATA before, after;
        ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &before));
        // The pause lets a write by the engine show as a later last-write time than the one taken
        // before.
        Sleep(20);
        Ask(path);
        Ask(path);
        ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &after));
        EXPECT_EQ(CompareFileTime(&before.ftLastWriteTime, &after.ftLastWriteTime), 0);
        EXPECT_EQ(before.nFileSizeLow, after.nFileSizeLow);
        EXPECT_EQ(before.dwFileAttributes, after.dwFileAttributes);
        EXPECT_TRUE(ReadFileBytes(path) == std::string(bytes.begin(), bytes.end()));
        // An open that shares nothing fails while any other handle to the file remains, so success
        // shows the engine closed its own.
        HANDLE exclusive = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "the engine left a handle open";
        if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
    }
}

// The shell may ask from several threads at once.
TEST_F(EngineFiles, ConcurrentCallers) {
    std::wstring big = Make(L"big.dfu", WithSuffix(Pattern(kLarge, 4)));
    std::wstring small = Make(L"small.dfu", WithSuffix(BuildDfuSe(TwoNamedTargets()), DfuSeSuffix()));
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so the counters need no lock; odd threads read the 8
    // MiB file, even ones the DfuSe file and its description.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                CString desc;
                unsigned v, p, r;
                if (!Ostrel::IsDFUFileValid(CString((t % 2 ? big : small).c_str()), desc, v, p, r)) ++failures[t];
                if (t % 2 == 0 && desc != L"Application, R\u00e9glages \u00ff") ++failures[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// A size past 32 bits: 4 GiB of zeros (a hole) and a valid suffix. Files
// above 256 MiB are refused by their size; cut to 32 bits, this one's would
// pass for a few bytes.
TEST_F(EngineFiles, FileOverFourGiBIsRefusedByItsSize) {
    Bytes zeros(1000, 0);
    // Checks CrcAfterZeros against the bitwise CRC on 1000 zeros, since the 4 GiB of zeros below
    // are never written out for a bitwise pass.
    ASSERT_EQ(CrcAfterZeros(0xFFFFFFFFu, zeros.size()), BitwiseCrc(0xFFFFFFFFu, zeros.data(), zeros.size()));

    const std::uint64_t kHole = 1ull << 32;
    Suffix s;
    s.vendor = 0x1209;
    // The file is 2^32 bytes of hole plus this tail; its size cut to 32 bits would be only the
    // tail's length.
    Bytes tail = SuffixBytes(CrcAfterZeros(0xFFFFFFFFu, kHole), s);
    std::wstring path = m_dir + L"\\huge.dfu";
    // The file is made even when it cannot be sparse, hence the existence check before the skip.
    const bool bCheap = WriteSparseFile(path, kHole, tail);
    ASSERT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "the file could not be made";
    if (!bCheap) GTEST_SKIP() << "no cheap sparse file of 4 GiB here";

    EXPECT_FALSE(Ask(path).valid);
}

// ---- Serial ports ----

const wchar_t kSerialComm[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The number in a name such as "COM12", for an order independent of the engine's.
std::pair<std::wstring, unsigned long> SplitPort(const std::wstring& s) {
    // Walks back over trailing digits: "com12" gives {"COM", 12} and "COM" gives {"COM", 0}; pairs
    // compare text first, so COM9 sorts before COM10.
    size_t i = s.size();
    while (i > 0 && iswdigit(s[i - 1])) --i;
    std::wstring text = s.substr(0, i);
    for (auto& c : text) c = towupper(c);
    return {text, i < s.size() ? std::stoul(s.substr(i)) : 0};
}

TEST(EnginePorts, SerialPortsInNaturalOrder) {
    HKEY key = nullptr;
    // Needs write access to HKEY_LOCAL_MACHINE; the test fails here without it.
    DWORD disposition = 0;
    // HARDWARE is volatile: so must be anything created below it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, &disposition),
              ERROR_SUCCESS);

    // What the system already has there (Wine lists its own ports).
    std::vector<std::wstring> existing;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256], data[256];
        // nData leaves one wchar_t free so the terminator added below always fits, even for a
        // value stored without one.
        DWORD nName = 256, nData = sizeof data - sizeof(wchar_t), type = 0;
        LONG rc = RegEnumValueW(key, i, name, &nName, nullptr, &type, reinterpret_cast<BYTE*>(data), &nData);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_SUCCESS && type == REG_SZ) {
            data[nData / sizeof(wchar_t)] = 0;
            // Empty strings are left out of the system's own list.
            if (data[0]) existing.emplace_back(data);
        }
    }

    // The process ID keeps value names of two runs apart.
    const std::wstring prefix = L"\\Device\\PellarinTest" + std::to_wstring(GetCurrentProcessId()) + L"_";
    const wchar_t* added[] = {L"COM100", L"COM10", L"COM2", L"COM21", L"COM9"};
    std::vector<std::wstring> names;
    auto setString = [&](const std::wstring& data, bool terminated) {
        std::wstring name = prefix + std::to_wstring(names.size());
        names.push_back(name);
        // bytes counts the terminator only when terminated is true.
        DWORD bytes = static_cast<DWORD>((data.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
        return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    };
    bool ok = true;
    for (const wchar_t* p : added) ok = ok && setString(p, true) == ERROR_SUCCESS;
    ok = ok && setString(L"COM77", false) == ERROR_SUCCESS;  // stored without its terminator
    std::wstring dwordName = prefix + L"dword";
    DWORD number = 3;
    names.push_back(dwordName);
    // A DWORD value under the same key, which must not appear among the names.
    ok = ok && RegSetValueExW(key, dwordName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                              sizeof number) == ERROR_SUCCESS;

    CStringList list;
    // The engine is asked only when every value was written.
    int count = ok ? Ostrel::GetCOMPortNames(list) : 0;
    // The same list through the C boundary the wizard takes.
    OstrelNameList cList = {};
    int nListed = ok ? OstrelListNames(OSTREL_LIST_SERIAL_PORTS, &cList) : -1;
    std::vector<std::wstring> viaC;
    // pszNames holds nNames strings back to back, each ended by its own null, so each step moves
    // past one terminator.
    for (const wchar_t* p = cList.pszNames; viaC.size() < cList.nNames; p += wcslen(p) + 1) viaC.emplace_back(p);
    OstrelFreeNameList(&cList);
    // Freeing the list sets pszNames to null.
    EXPECT_EQ(nullptr, cList.pszNames);
    // The values are deleted and the key closed before the fatal assertion, so a failed write
    // leaves nothing behind.
    for (const std::wstring& name : names) RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
    ASSERT_TRUE(ok) << "cannot write test values under HKLM\\" << kSerialComm;

    std::vector<std::wstring> got = ToVector(list);
    EXPECT_EQ(count, static_cast<int>(got.size()));
    EXPECT_EQ(OSTREL_REPORT_FILLED, nListed);
    EXPECT_EQ(got, viaC);
    // Five terminated strings plus COM77 make six; the DWORD adds none.
    EXPECT_EQ(got.size(), existing.size() + 6) << "one name per string value, nothing else";
    for (const std::wstring& e : existing) EXPECT_NE(std::find(got.begin(), got.end(), e), got.end());
    std::vector<std::wstring> ours;
    for (const std::wstring& g : got)
        if (std::find(existing.begin(), existing.end(), g) == existing.end()) ours.push_back(g);
    // COM77, stored without a terminator, is listed whole and in its numeric place between COM21
    // and COM100.
    EXPECT_EQ(ours, (std::vector<std::wstring>{L"COM2", L"COM9", L"COM10", L"COM21", L"COM77", L"COM100"}));
    // The whole list, the system's ports included, must be in SplitPort order.
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_LE(SplitPort(got[i - 1]), SplitPort(got[i])) << "out of order at " << i;
}

// ---- USB devices ----

// Test devices sit where real ones do, on the USB bus, with instance IDs that
// mark them as ours ("USB\VID_1209&PID_0001\PELLARINTEST0"); one more sits on
// the root bus ("ROOT\PELLARINTEST\0000").
const wchar_t kTestMark[] = L"PELLARINTEST";

bool IsTestDevice(const std::wstring& id) {
    // 18 is the length of "ROOT\PELLARINTEST\"; the comparisons ignore case.
    if (_wcsnicmp(id.c_str(), L"ROOT\\PELLARINTEST\\", 18) == 0) return true;
    // For "USB\VID_1209&PID_0001\PELLARINTEST0" the last backslash comes right before
    // "PELLARINTEST0", whose start must be the mark.
    const size_t last = id.rfind(L'\\');
    return _wcsnicmp(id.c_str(), L"USB\\", 4) == 0 && last != std::wstring::npos &&
           _wcsnicmp(id.c_str() + last + 1, kTestMark, wcslen(kTestMark)) == 0;
}

void RemoveTestDevices() {
    // Without DIGCF_PRESENT the set also holds devices that are not present, so leftovers from an
    // interrupted run are found too.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA d;
    d.cbSize = sizeof d;
    std::vector<SP_DEVINFO_DATA> ours;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        wchar_t id[512];
        if (SetupDiGetDeviceInstanceIdW(set, &d, id, 512, nullptr) && IsTestDevice(id)) ours.push_back(d);
    }
    // Matches are gathered first and removed afterwards, so removal does not disturb the
    // index-based enumeration.
    for (SP_DEVINFO_DATA& o : ours) SetupDiRemoveDevice(set, &o);
    SetupDiDestroyDeviceInfoList(set);
}

struct TestDevice {
    const wchar_t* usb;       // the device part of its USB instance ID; null: on the root bus
    const wchar_t* friendly;  // may be null
    const wchar_t* description;
    std::wstring compatible;  // REG_MULTI_SZ, '|' between names
};

bool AddTestDevice(HDEVINFO set, const TestDevice& t, int index) {
    static const GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
    SP_DEVINFO_DATA d;
    d.cbSize = sizeof d;
    const std::wstring id = t.usb ? L"USB\\" + std::wstring(t.usb) + L"\\" + kTestMark + std::to_wstring(index)
                                  : std::wstring(kTestMark);
    // A root-bus device gets only the mark as its name and DICD_GENERATE_ID, which lets SetupAPI
    // build the ROOT\PELLARINTEST\... instance ID.
    if (!SetupDiCreateDeviceInfoW(set, id.c_str(), &kUsbClass, nullptr, nullptr, t.usb ? 0 : DICD_GENERATE_ID, &d))
        return false;
    std::wstring ids = t.compatible + L"||";
    // The '|' separators and the two appended ones become null characters, giving a null-separated
    // list of names.
    std::replace(ids.begin(), ids.end(), L'|', L'\0');
    auto setText = [&](DWORD property, const wchar_t* text, size_t chars) {
        return SetupDiSetDeviceRegistryPropertyW(set, &d, property, reinterpret_cast<const BYTE*>(text),
                                                 static_cast<DWORD>(chars * sizeof(wchar_t)));
    };
    if (!setText(SPDRP_COMPATIBLEIDS, ids.c_str(), ids.size() - 1)) return false;
    if (t.friendly && !setText(SPDRP_FRIENDLYNAME, t.friendly, wcslen(t.friendly) + 1)) return false;
    if (!setText(SPDRP_DEVICEDESC, t.description, wcslen(t.description) + 1)) return false;
    // Until this call the device exists only in the set; destroying the set without it would leave
    // nothing registered.
    return SetupDiRegisterDeviceInfo(set, &d, 0, nullptr, nullptr, nullptr);
}

TEST(EngineLists, TheCBoundaryRefusesWhatItDoesNotKnow) {
    OstrelNameList list = {};
    // A null list is refused with OSTREL_REPORT_NULL and an unknown kind of list with
    // OSTREL_REPORT_BAD_FLAGS.
    EXPECT_EQ(OSTREL_REPORT_NULL, OstrelListNames(OSTREL_LIST_SERIAL_PORTS, nullptr));
    EXPECT_EQ(OSTREL_REPORT_BAD_FLAGS, OstrelListNames(3, &list));
    EXPECT_EQ(OSTREL_REPORT_FILLED, OstrelListNames(OSTREL_LIST_DFU_DEVICES, &list));
    OstrelFreeNameList(&list);
    OstrelFreeNameList(&list);  // a freed list is left alone
    OstrelFreeNameList(nullptr);
}

TEST(EngineDevices, PresentDfuDevicesByNameSorted) {
    RemoveTestDevices();  // left over from an interrupted run
    CStringList before;
    Ostrel::GetUSBDeviceNames(before);
    std::vector<std::wstring> existing = ToVector(before);

    // Expected from these: a friendly name wins over the description, the description stands in
    // when there is none, upper-case IDs still match, and class 03, subclass 02, "SubClass_010"
    // and a root-bus device are left out.
    const TestDevice devices[] = {
        {L"VID_1209&PID_0001", L"DFU Test 10", L"ignored description",
         L"USB\\Class_FE&SubClass_01&Prot_02|USB\\Class_FE&SubClass_01|USB\\Class_FE"},
        {L"VID_1209&PID_0002&MI_01", nullptr, L"DFU Test 9", L"USB\\Class_FE&SubClass_01"},  // a composite's interface
        {L"VID_1209&PID_0003", L"dfu test 2", L"x", L"USB\\CLASS_FE&SUBCLASS_01&PROT_01"},
        {L"VID_1209&PID_0004&MI_00", L"Not DFU keyboard", L"x", L"USB\\Class_03&SubClass_01&Prot_01|USB\\Class_03"},
        {L"VID_1209&PID_0005", L"Not DFU IrDA", L"x",
         L"USB\\Class_FE&SubClass_02&Prot_00|USB\\Class_FE&SubClass_02|USB\\Class_FE"},
        {L"VID_1209&PID_0006", L"Not DFU other subclass", L"x", L"USB\\Class_FE&SubClass_010"},
        // Not a USB device, whatever IDs it claims.
        {nullptr, L"Not USB root device", L"x", L"USB\\Class_FE&SubClass_01"},
    };
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    bool added = true;
    int index = 0;
    for (const TestDevice& t : devices) added = added && AddTestDevice(set, t, index++);
    SetupDiDestroyDeviceInfoList(set);

    CStringList list;
    // The list is taken before removal, and removal comes before the skip, so no test device
    // outlives the test either way.
    int count = added ? Ostrel::GetUSBDeviceNames(list) : 0;
    RemoveTestDevices();
    if (!added) GTEST_SKIP() << "this system does not let the test register devices";

    std::vector<std::wstring> got = ToVector(list);
    EXPECT_EQ(count, static_cast<int>(got.size()));
    std::vector<std::wstring> ours;
    for (const std::wstring& g : got)
        if (std::find(existing.begin(), existing.end(), g) == existing.end()) ours.push_back(g);
    // Names sort ignoring case and by their numbers: 2, then 9, then 10.
    EXPECT_EQ(ours, (std::vector<std::wstring>{L"dfu test 2", L"DFU Test 9", L"DFU Test 10"}));
    EXPECT_EQ(got.size(), existing.size() + 3);

    CStringList after;
    Ostrel::GetUSBDeviceNames(after);
    // Once removed, the devices leave the list just as it was before.
    EXPECT_EQ(ToVector(after), existing) << "removed devices are gone";
}

// The list is kept between calls while the device tables stay unchanged:
// each change below must show on the next call, also when the call that set
// the watch came from a thread that has ended since (the shell's threads come
// and go).
TEST(EngineDevices, AKeptListFollowsEveryChange) {
    RemoveTestDevices();
    auto listOnThread = [] {
        std::vector<std::wstring> got;
        // The thread is joined at once, so the call that set the watch comes from a thread that
        // has ended before the next call.
        std::thread([&] {
            CStringList l;
            Ostrel::GetUSBDeviceNames(l);
            got = ToVector(l);
        }).join();
        return got;
    };
    auto has = [](const std::vector<std::wstring>& v, const wchar_t* name) {
        return std::find(v.begin(), v.end(), name) != v.end();
    };
    const TestDevice board = {L"VID_1209&PID_0007", L"Kept Board 1", L"x", L"USB\\Class_FE&SubClass_01&Prot_02"};
    ASSERT_FALSE(has(listOnThread(), L"Kept Board 1"));
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    const bool added = AddTestDevice(set, board, 0);
    SetupDiDestroyDeviceInfoList(set);
    if (!added) {
        RemoveTestDevices();
        GTEST_SKIP() << "this system does not let the test register devices";
    }
    EXPECT_TRUE(has(listOnThread(), L"Kept Board 1")) << "a device that arrived";
    // A second call with nothing changed must still give the device.
    EXPECT_TRUE(has(listOnThread(), L"Kept Board 1")) << "kept";

    // Renamed in place: same instance, new friendly name.
    set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA d;
    d.cbSize = sizeof d;
    const wchar_t kNewName[] = L"Kept Board 2";
    bool renamed = false;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        wchar_t id[512];
        if (SetupDiGetDeviceInstanceIdW(set, &d, id, 512, nullptr) && IsTestDevice(id))
            renamed = SetupDiSetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME,
                                                        reinterpret_cast<const BYTE*>(kNewName), sizeof kNewName);
    }
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_TRUE(renamed);
    std::vector<std::wstring> got = listOnThread();
    EXPECT_TRUE(has(got, L"Kept Board 2") && !has(got, L"Kept Board 1")) << "a device renamed";

    RemoveTestDevices();
    CStringList after;
    Ostrel::GetUSBDeviceNames(after);
    // A device that left must be missing from the very next list.
    EXPECT_FALSE(has(ToVector(after), L"Kept Board 2")) << "a device that left";
}

TEST(EngineDevices, ListsAreAppendedTo) {
    CStringList list;
    list.AddTail(CString(L"first"));
    // Names are added after what the list already holds, and the count returned is the number
    // added.
    int n = Ostrel::GetCOMPortNames(list);
    EXPECT_EQ(list.GetCount(), n + 1);
    EXPECT_EQ(list.GetHead(), L"first");
    n = Ostrel::GetUSBDeviceNames(list);
    EXPECT_GE(n, 0);
    EXPECT_EQ(list.GetHead(), L"first");
}

}  // namespace
