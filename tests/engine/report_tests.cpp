// Ostrel.dll's report of a file, as a program that knows only its C header
// uses it: LoadLibrary, GetProcAddress, a size-stamped structure. The verdict
// is checked against IsDFUFileValid, the reasons against the parser over the
// same bytes in memory.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/dfu_builder.h"
#include "common/dll.h"
#include "common/files.h"
#include "common/scratch.h"
#include "common/wait.h"
#include "engine/core/dfu_parser.h"
#include "engine/ostrel.h"
#include "engine/ostrel_report.h"

using namespace dfutest;

namespace {

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_scratch.Made());
        ASSERT_TRUE(m_engine.Loaded());
        m_pfnRead = m_engine.Export<int(const wchar_t*, OstrelFileReport*)>("OstrelReadFileReport");
        m_pfnFree = m_engine.Export<void(OstrelFileReport*)>("OstrelFreeFileReport");
        m_pfnReadOpen = m_engine.Export<int(void*, std::uint32_t, OstrelFileReport*)>("OstrelReadOpenFileReport");
        ASSERT_TRUE(m_pfnRead && m_pfnFree && m_pfnReadOpen) << "Ostrel.dll lacks the report's exports";
    }

    std::wstring Make(const std::wstring& name, const Bytes& bytes) {
        std::wstring path = m_scratch.Path(name);
        EXPECT_TRUE(WriteFileBytes(path, bytes)) << "cannot write the test file";
        return path;
    }

    // The report of the file, freed when the holder goes.
    struct Held {
        OstrelFileReport r = {};
        OstrelFreeFileReportFunction pfnFree = nullptr;
        ~Held() {
            if (pfnFree) pfnFree(&r);
        }
    };
    void Read(const wchar_t* path, Held& held) {
        held.r.cbSize = sizeof held.r;
        held.pfnFree = m_pfnFree;
        ASSERT_EQ(m_pfnRead(path, &held.r), OSTREL_REPORT_FILLED);
        EXPECT_EQ(held.r.cbFilled, OSTREL_FILE_REPORT_V2_SIZE);
        ASSERT_NE(held.r.pszDescription, nullptr);
        // The same verdict as the call the handler makes.
        CString description;
        unsigned v, p, r;
        EXPECT_EQ(Ostrel::IsDFUFileValid(CString(path ? path : L""), description, v, p, r),
                  held.r.nVerdict == OSTREL_VERDICT_VALID);
        if (held.r.nVerdict == OSTREL_VERDICT_VALID) {
            EXPECT_EQ(std::wstring(description.GetString()), std::wstring(held.r.pszDescription));
            EXPECT_EQ(v, held.r.nVendor);
            EXPECT_EQ(p, held.r.nProduct);
            EXPECT_EQ(r, held.r.nRelease);
        }
    }

    // The report of the file that hFile has open.
    void ReadOpen(HANDLE hFile, Held& held, std::uint32_t nFlags = 0) {
        held.r.cbSize = sizeof held.r;
        held.pfnFree = m_pfnFree;
        ASSERT_EQ(m_pfnReadOpen(hFile, nFlags, &held.r), OSTREL_REPORT_FILLED);
        EXPECT_EQ(held.r.cbFilled, sizeof held.r);  // every version this test knows
        ASSERT_NE(held.r.pszDescription, nullptr);
    }
    // The file opened for reading as a reader that lets others read does.
    static UniqueHandle OpenForReading(const std::wstring& path, DWORD dwFlags = 0,
                                       DWORD dwAccess = GENERIC_READ) {
        return UniqueHandle(CreateFileW(path.c_str(), dwAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | dwFlags, nullptr));
    }

    ScratchFolder m_scratch{L"report"};
    LoadedDll m_engine{ProgramFolder() + L"Ostrel.dll"};
    OstrelReadFileReportFunction m_pfnRead = nullptr;
    OstrelFreeFileReportFunction m_pfnFree = nullptr;
    OstrelReadOpenFileReportFunction m_pfnReadOpen = nullptr;
};

Suffix Sample(std::uint16_t product = 0x2001) {
    Suffix s;
    s.vendor = 0x1209;
    s.product = product;
    s.release = 0x0105;
    return s;
}

// What the file system gives: each refusal with its reason and its numbers.
TEST_F(ReportTest, FilesThatAreNotReadable) {
    const std::wstring folder = m_scratch.Path(L"folder.dfu");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring longPath = m_scratch.Path(std::wstring(MAX_PATH, L'x') + L".dfu");
    struct Case {
        const wchar_t* name;
        const wchar_t* path;
        std::uint32_t reason;
        std::uint32_t error;
    } kCases[] = {
        {L"null", nullptr, OSTREL_REASON_NO_PATH, 0},
        {L"empty", L"", OSTREL_REASON_NO_PATH, 0},
        {L"too long", longPath.c_str(), OSTREL_REASON_PATH_TOO_LONG, 0},
        {L"folder", folder.c_str(), OSTREL_REASON_NOT_A_FILE, 0},
    };
    for (const Case& c : kCases) {
        Held h;
        Read(c.path, h);
        EXPECT_EQ(h.r.nVerdict, OSTREL_VERDICT_REFUSED) << c.name;
        EXPECT_EQ(h.r.nReason, c.reason) << c.name;
        EXPECT_EQ(h.r.nSystemError, c.error) << c.name;
        EXPECT_EQ(h.r.bHasSuffix, 0) << c.name;
        EXPECT_EQ(h.r.nVendor, 0xFFFF) << c.name;
        EXPECT_EQ(std::wstring(h.r.pszDescription), L"") << c.name;
        EXPECT_EQ(h.r.pTargets, nullptr) << c.name;
    }
    Held missing;
    Read(m_scratch.Path(L"missing.dfu").c_str(), missing);
    EXPECT_EQ(missing.r.nReason, OSTREL_REASON_CANNOT_OPEN);
    EXPECT_EQ(missing.r.nSystemError, ERROR_FILE_NOT_FOUND);
    Held dir;
    Read(folder.c_str(), dir);
    EXPECT_TRUE(dir.r.nAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The DFU rules through the file: the suffix's fields whatever the verdict,
// the numbers of the refusal.
TEST_F(ReportTest, PlainFiles) {
    Held good;
    Read(Make(L"good.dfu", WithSuffix(Pattern(1000), Sample())).c_str(), good);
    EXPECT_EQ(good.r.nVerdict, OSTREL_VERDICT_VALID);
    EXPECT_EQ(good.r.nReason, OSTREL_REASON_NONE);
    EXPECT_EQ(good.r.nFileSize, 1016u);
    EXPECT_EQ(good.r.bHasSuffix, 1);
    EXPECT_EQ(good.r.nSuffixLength, 16);
    EXPECT_EQ(good.r.nVendor, 0x1209);
    EXPECT_EQ(good.r.nProduct, 0x2001);
    EXPECT_EQ(good.r.nRelease, 0x0105);
    EXPECT_EQ(good.r.nDfuVersion, 0x0100);
    EXPECT_EQ(good.r.bDfuSe, 0);
    EXPECT_EQ(good.r.nTargets, 0u);
    EXPECT_EQ(good.r.pElements, nullptr);
    EXPECT_EQ(good.r.nCrcStored, good.r.nCrcComputed);

    Bytes bad = WithSuffix(Pattern(1000), Sample(0x2002));
    bad[10] ^= 0x20;
    Held crc;
    Read(Make(L"crc.dfu", bad).c_str(), crc);
    EXPECT_EQ(crc.r.nVerdict, OSTREL_VERDICT_REFUSED);
    EXPECT_EQ(crc.r.nReason, OSTREL_REASON_CRC);
    EXPECT_EQ(crc.r.nCrcComputed, BitwiseCrc(0xFFFFFFFFu, bad.data(), bad.size() - 4));
    EXPECT_NE(crc.r.nCrcStored, crc.r.nCrcComputed);
    EXPECT_EQ(crc.r.nProduct, 0x2002) << "the suffix is read even when the file is refused";

    Held tiny;
    Read(Make(L"tiny.dfu", Bytes(10, 0x55)).c_str(), tiny);
    EXPECT_EQ(tiny.r.nReason, OSTREL_REASON_TOO_SHORT);
    EXPECT_EQ(tiny.r.nFileSize, 10u);
}

// Enough to download a DfuSe file without parsing it again.
TEST_F(ReportTest, DfuSeLayout) {
    DfuSe d;
    Target app;
    app.named = 1;
    app.name = "Application";
    app.elements = {{0x00008000, Pattern(3000, 1)}, {0x00010000, Pattern(17, 2)}};
    Target settings;
    settings.alternate = 2;
    settings.named = 1;
    settings.name = "Settings";
    settings.elements = {{0x00070000, Pattern(64, 3)}};
    Target boot;
    boot.alternate = 1;
    boot.name = "Bootloader";  // not named
    boot.elements = {{0x00000000, Pattern(5, 4)}};
    d.targets = {app, settings, boot};
    const Bytes file = WithSuffix(BuildDfuSe(d), DfuSeSuffix());
    Held h;
    Read(Make(L"dfuse.dfu", file).c_str(), h);
    ASSERT_EQ(h.r.nVerdict, OSTREL_VERDICT_VALID);
    EXPECT_EQ(h.r.bDfuSe, 1);
    EXPECT_EQ(h.r.nProduct, 0x2002);
    EXPECT_EQ(h.r.nDfuVersion, 0x011A);
    EXPECT_EQ(std::wstring(h.r.pszDescription), L"Application, Settings");
    ASSERT_EQ(h.r.nTargets, 3u);
    ASSERT_EQ(h.r.nElements, 4u);
    const char* names[] = {"Application", "Settings", "Bootloader"};
    const std::uint8_t alternates[] = {0, 2, 1}, named[] = {1, 1, 0};
    const std::uint32_t counts[] = {2, 1, 1};
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const OstrelTarget& t = h.r.pTargets[i];
        EXPECT_STREQ(t.szName, names[i]);
        EXPECT_EQ(t.nAlternate, alternates[i]);
        EXPECT_EQ(t.bNamed, named[i]);
        EXPECT_EQ(t.nFirstElement, next);
        EXPECT_EQ(t.nElements, counts[i]);
        EXPECT_EQ(std::memcmp(file.data() + t.nOffset, "Target", 6), 0);
        next += t.nElements;
    }
    const Element* elements[] = {&app.elements[0], &app.elements[1], &settings.elements[0], &boot.elements[0]};
    for (std::uint32_t i = 0; i < 4; ++i) {
        const OstrelElement& e = h.r.pElements[i];
        EXPECT_EQ(e.nAddress, elements[i]->address);
        ASSERT_EQ(e.nSize, elements[i]->data.size());
        ASSERT_LE(e.nOffset + e.nSize, file.size());
        EXPECT_EQ(std::memcmp(file.data() + e.nOffset, elements[i]->data.data(), e.nSize), 0) << i;
    }
}

// The size stamp: too small or null is refused and nothing is written; a
// larger structure (a later caller's) gets this engine's versions only, a
// first version's caller the first version only.
TEST_F(ReportTest, SizeStampGuardsTheStructure) {
    const std::wstring path = Make(L"stamp.dfu", WithSuffix(Pattern(100), Sample()));
    EXPECT_EQ(m_pfnRead(path.c_str(), nullptr), OSTREL_REPORT_NULL);
    EXPECT_EQ(m_pfnRead(nullptr, nullptr), OSTREL_REPORT_NULL);

    std::vector<unsigned char> buffer(OSTREL_FILE_REPORT_V1_SIZE + 64, 0xCD);
    for (std::uint32_t size : {0u, 4u, OSTREL_FILE_REPORT_V1_SIZE - 8, OSTREL_FILE_REPORT_V1_SIZE - 1}) {
        std::fill(buffer.begin(), buffer.end(), 0xCD);
        std::memcpy(buffer.data(), &size, sizeof size);
        EXPECT_EQ(m_pfnRead(path.c_str(), reinterpret_cast<OstrelFileReport*>(buffer.data())),
                  OSTREL_REPORT_TOO_SMALL)
            << size;
        std::uint32_t stamp;
        std::memcpy(&stamp, buffer.data(), sizeof stamp);
        EXPECT_EQ(stamp, size);
        EXPECT_TRUE(std::all_of(buffer.begin() + 4, buffer.end(), [](unsigned char b) { return b == 0xCD; })) << size;
    }

    // A later caller's, a first version's and one between the two versions.
    const struct {
        std::uint32_t size, filled;
    } kStamps[] = {{OSTREL_FILE_REPORT_V2_SIZE + 56, OSTREL_FILE_REPORT_V2_SIZE},
                   {OSTREL_FILE_REPORT_V1_SIZE, OSTREL_FILE_REPORT_V1_SIZE},
                   {OSTREL_FILE_REPORT_V2_SIZE - 1, OSTREL_FILE_REPORT_V1_SIZE}};
    for (const auto& stamp : kStamps) {
        std::fill(buffer.begin(), buffer.end(), 0xCD);
        std::memcpy(buffer.data(), &stamp.size, sizeof stamp.size);
        auto* report = reinterpret_cast<OstrelFileReport*>(buffer.data());
        ASSERT_EQ(m_pfnRead(path.c_str(), report), OSTREL_REPORT_FILLED);
        EXPECT_EQ(report->cbSize, stamp.size);
        EXPECT_EQ(report->cbFilled, stamp.filled) << stamp.size;
        EXPECT_EQ(report->nVerdict, OSTREL_VERDICT_VALID);
        EXPECT_TRUE(std::all_of(buffer.begin() + stamp.filled, buffer.end(), [](unsigned char b) { return b == 0xCD; }))
            << stamp.size;
        if (stamp.filled >= OSTREL_FILE_REPORT_V2_SIZE) {
            EXPECT_EQ(report->nCrcStart, 0u);
        }
        m_pfnFree(report);
        EXPECT_EQ(report->pszDescription, nullptr);
        m_pfnFree(report);  // freed twice: nothing happens
    }
    m_pfnFree(nullptr);  // nor for null
}

// Firmware whose boot prefix was put before its suffix: valid, its CRC over
// the bytes after the prefix, for the handler's calls too (Read checks the
// verdict against them); a first version's caller gets the verdict without
// the new field. Damaged, it is refused as any damaged file.
TEST_F(ReportTest, BootPrefixAfterTheSuffix) {
    const Bytes suffixed = WithSuffix(Pattern(3000, 9), Sample());
    const Bytes file = PrefixedAfterSuffix(BootPrefix(BootBlocks(3000), 0xDA, 0xFF), suffixed);
    const std::wstring path = Make(L"prefixed.dfu", file);
    Held h;
    Read(path.c_str(), h);
    EXPECT_EQ(h.r.nVerdict, OSTREL_VERDICT_VALID) << "reason " << h.r.nReason;
    EXPECT_EQ(h.r.nCrcStart, 16u);
    EXPECT_EQ(h.r.nCrcComputed, h.r.nCrcStored);
    EXPECT_EQ(h.r.nFileSize, file.size());
    EXPECT_EQ(h.r.nProduct, 0x2001);
    EXPECT_EQ(h.r.bDfuSe, 0);
    CString description;
    EXPECT_TRUE(Ostrel::IsDFUFileValid(CString(path.c_str()), description));

    std::vector<unsigned char> buffer(OSTREL_FILE_REPORT_V2_SIZE, 0xEE);
    const std::uint32_t first = OSTREL_FILE_REPORT_V1_SIZE;
    std::memcpy(buffer.data(), &first, sizeof first);
    auto* old = reinterpret_cast<OstrelFileReport*>(buffer.data());
    ASSERT_EQ(m_pfnRead(path.c_str(), old), OSTREL_REPORT_FILLED);
    EXPECT_EQ(old->nVerdict, OSTREL_VERDICT_VALID);
    EXPECT_TRUE(std::all_of(buffer.begin() + first, buffer.end(), [](unsigned char b) { return b == 0xEE; }));
    m_pfnFree(old);

    const struct {
        const wchar_t* name;
        std::size_t at;
    } kDamaged[] = {{L"magic.dfu", 0}, {L"count.dfu", 2}, {L"firmware.dfu", 16 + 1500}, {L"crc.dfu", file.size() - 1}};
    for (const auto& d : kDamaged) {
        Bytes bad = file;
        bad[d.at] ^= 0x01;
        Held refused;
        Read(Make(d.name, bad).c_str(), refused);
        EXPECT_EQ(refused.r.nReason, OSTREL_REASON_CRC) << d.at;
        EXPECT_EQ(refused.r.nCrcStart, 0u) << d.at;
        EXPECT_EQ(refused.r.nCrcComputed, BitwiseCrc(0xFFFFFFFFu, bad.data(), bad.size() - 4)) << d.at;
        EXPECT_FALSE(Ostrel::IsDFUFileValid(CString(m_scratch.Path(d.name).c_str()), description)) << d.at;
    }
}

// A valid DFU file of the given size: zeros (a hole where the file system
// allows) and a suffix. False when no cheap sparse file can be made here.
bool MakeSparseDfu(const std::wstring& path, std::uint64_t size) {
    const std::uint64_t zeros = size - 16;
    return WriteSparseFile(path, zeros, SuffixBytes(CrcAfterZeros(0xFFFFFFFFu, zeros), Sample()));
}

// No device takes more than 256 MiB: a larger file is refused by its size,
// before it is opened. Proof that it is not opened: another handle that
// shares nothing keeps every opener out, yet the report gives the size, not
// a failure to open. 256 MiB itself is read and judged.
TEST_F(ReportTest, FilesAbove256MiBAreRefusedUnopened) {
    const std::wstring over = m_scratch.Path(L"over.dfu");
    if (!MakeSparseDfu(over, OSTREL_MAX_FILE_SIZE + 1)) GTEST_SKIP() << "no cheap sparse file here";
    UniqueHandle holder(CreateFileW(over.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    Held h;
    Read(over.c_str(), h);
    EXPECT_EQ(h.r.nVerdict, OSTREL_VERDICT_REFUSED);
    EXPECT_EQ(h.r.nReason, OSTREL_REASON_TOO_LARGE);
    EXPECT_EQ(h.r.nFileSize, OSTREL_MAX_FILE_SIZE + 1);
    EXPECT_EQ(h.r.nLimit, OSTREL_MAX_FILE_SIZE);
    holder.reset();
    Held unheld;
    Read(over.c_str(), unheld);
    EXPECT_EQ(unheld.r.nReason, OSTREL_REASON_TOO_LARGE);

    // The control: a held file that is small enough cannot be opened.
    const std::wstring small = Make(L"small.dfu", WithSuffix(Pattern(100), Sample()));
    UniqueHandle smallHolder(CreateFileW(small.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    Held held;
    Read(small.c_str(), held);
    EXPECT_EQ(held.r.nReason, OSTREL_REASON_CANNOT_OPEN);
    EXPECT_EQ(held.r.nSystemError, ERROR_SHARING_VIOLATION);

    const std::wstring at = m_scratch.Path(L"at.dfu");
    ASSERT_TRUE(MakeSparseDfu(at, OSTREL_MAX_FILE_SIZE));
    Held bound;
    Read(at.c_str(), bound);
    EXPECT_EQ(bound.r.nVerdict, OSTREL_VERDICT_VALID) << "reason " << bound.r.nReason;
    EXPECT_EQ(bound.r.nFileSize, OSTREL_MAX_FILE_SIZE);
}

// A file the caller holds open, judged through its handle: what is no
// regular file, or no handle at all, is refused with its reason; a file
// shorter than a suffix gives its size.
TEST_F(ReportTest, HandlesThatNameNoReadableDfuFile) {
    const std::wstring folder = m_scratch.Path(L"folder.dfu");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    UniqueHandle directory(CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(directory);
    UniqueHandle pipeRead, pipeWrite;
    ASSERT_TRUE(CreatePipe(pipeRead.put(), pipeWrite.put(), nullptr, 0));
    UniqueHandle shortFile = OpenForReading(Make(L"short.dfu", Bytes{'U', 'F', 'D'}));
    ASSERT_TRUE(shortFile);
    // A handle value that was closed: no handle any more.
    HANDLE closed = OpenForReading(Make(L"closed.dfu", WithSuffix(Pattern(50), Sample()))).release();
    CloseHandle(closed);  // closed here on purpose: its value is what is passed on
    struct Case {
        const char* what;
        HANDLE h;
        std::uint32_t reason;
        std::uint32_t error;
        std::uint64_t size;
    } cases[] = {
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, OSTREL_REASON_CANNOT_OPEN, ERROR_INVALID_HANDLE, 0},
        {"null", nullptr, OSTREL_REASON_CANNOT_OPEN, ERROR_INVALID_HANDLE, 0},
        {"closed", closed, OSTREL_REASON_CANNOT_OPEN, ERROR_INVALID_HANDLE, 0},
        {"a folder", directory.get(), OSTREL_REASON_NOT_A_FILE, 0, 0},
        {"a pipe", pipeRead.get(), OSTREL_REASON_NOT_A_FILE, 0, 0},
        {"shorter than a suffix", shortFile.get(), OSTREL_REASON_TOO_SHORT, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::uint32_t flags : {0u, OSTREL_READ_VERDICT_ONLY}) {
            Held h;
            ReadOpen(c.h, h, flags);
            EXPECT_EQ(h.r.nVerdict, OSTREL_VERDICT_REFUSED);
            EXPECT_EQ(h.r.nReason, c.reason);
            EXPECT_EQ(h.r.nSystemError, c.error);
            EXPECT_EQ(h.r.nFileSize, c.size);
            EXPECT_EQ(std::wstring(h.r.pszDescription), L"");
        }
    }
    Held dir;
    ReadOpen(directory.get(), dir);
    EXPECT_TRUE(dir.r.nAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // The handles are still the caller's, open: the pipe still carries bytes.
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(pipeWrite.get(), "x", 1, &n, nullptr));
    EXPECT_NE(GetFileType(shortFile.get()), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
}

// Through a handle the report is the path's, whatever the file position and
// whether the handle reads overlapped; verdict-only gives the same verdict
// and numbers, without the layout. The size stamp and the flags are checked
// before anything is written.
TEST_F(ReportTest, AnOpenFileGivesThePathsReport) {
    DfuSe d;
    d.targets.push_back({1, "Application", {{0x08000000, Pattern(3000, 1)}, {0x08004000, Pattern(10, 2)}}, 0});
    const std::wstring path = Make(L"open.dfu", WithSuffix(BuildDfuSe(d), DfuSeSuffix()));
    Held byPath;
    Read(path.c_str(), byPath);
    ASSERT_EQ(byPath.r.nVerdict, OSTREL_VERDICT_VALID);
    for (DWORD dwFlags : {DWORD(0), DWORD(FILE_FLAG_OVERLAPPED)}) {
        SCOPED_TRACE(dwFlags ? "overlapped" : "synchronous");
        UniqueHandle file = OpenForReading(path, dwFlags);
        ASSERT_TRUE(file);
        LARGE_INTEGER end = {};
        SetFilePointerEx(file.get(), end, nullptr, FILE_END);  // ignored where the handle has no position
        Held whole, verdict;
        ReadOpen(file.get(), whole);
        ReadOpen(file.get(), verdict, OSTREL_READ_VERDICT_ONLY);
        for (const Held* h : {&whole, &verdict}) {
            EXPECT_EQ(h->r.nVerdict, OSTREL_VERDICT_VALID);
            EXPECT_EQ(h->r.nFileSize, byPath.r.nFileSize);
            EXPECT_EQ(h->r.nVendor, byPath.r.nVendor);
            EXPECT_EQ(h->r.nProduct, byPath.r.nProduct);
            EXPECT_EQ(h->r.nRelease, byPath.r.nRelease);
            EXPECT_EQ(h->r.bDfuSe, 1);
            EXPECT_EQ(std::wstring(h->r.pszDescription), L"Application");
        }
        ASSERT_EQ(whole.r.nElements, byPath.r.nElements);
        for (std::uint32_t i = 0; i < whole.r.nElements; ++i)
            EXPECT_EQ(whole.r.pElements[i].nOffset, byPath.r.pElements[i].nOffset);
        EXPECT_EQ(verdict.r.nTargets, 0u);
        EXPECT_EQ(verdict.r.pElements, nullptr);
    }

    UniqueHandle file = OpenForReading(path);
    std::vector<unsigned char> buffer(OSTREL_FILE_REPORT_V1_SIZE + 16, 0xCD);
    auto* report = reinterpret_cast<OstrelFileReport*>(buffer.data());
    const std::uint32_t stamp = OSTREL_FILE_REPORT_V1_SIZE, small = OSTREL_FILE_REPORT_V1_SIZE - 1;
    std::memcpy(buffer.data(), &small, sizeof small);
    EXPECT_EQ(m_pfnReadOpen(file.get(), 0, report), OSTREL_REPORT_TOO_SMALL);
    EXPECT_EQ(m_pfnReadOpen(file.get(), 0, nullptr), OSTREL_REPORT_NULL);
    std::memcpy(buffer.data(), &stamp, sizeof stamp);
    EXPECT_EQ(m_pfnReadOpen(file.get(), 0x2, report), OSTREL_REPORT_BAD_FLAGS);
    EXPECT_TRUE(std::all_of(buffer.begin() + 4, buffer.end(), [](unsigned char b) { return b == 0xCD; }));
}

// Through a handle as through a path: a file above 256 MiB is refused by its
// size, and an offline file by its attributes, without a read. Proof that
// nothing is read: the handles may not read, and the reason is still the
// size's or the attributes', not a failed read.
TEST_F(ReportTest, AnOpenFileAbove256MiBOrOfflineIsNotRead) {
    const std::wstring over = m_scratch.Path(L"over-open.dfu");
    if (!MakeSparseDfu(over, OSTREL_MAX_FILE_SIZE + 1)) GTEST_SKIP() << "no cheap sparse file here";
    UniqueHandle noRead = OpenForReading(over, 0, FILE_READ_ATTRIBUTES);
    ASSERT_TRUE(noRead);
    Held h;
    ReadOpen(noRead.get(), h);
    EXPECT_EQ(h.r.nReason, OSTREL_REASON_TOO_LARGE);
    EXPECT_EQ(h.r.nFileSize, OSTREL_MAX_FILE_SIZE + 1);

    // The control: a small file through a handle that may not read fails to read.
    const std::wstring small = Make(L"small-open.dfu", WithSuffix(Pattern(100), Sample()));
    UniqueHandle smallNoRead = OpenForReading(small, 0, FILE_READ_ATTRIBUTES);
    Held control;
    ReadOpen(smallNoRead.get(), control);
    EXPECT_EQ(control.r.nReason, OSTREL_REASON_READ_FAILED);
    EXPECT_EQ(control.r.nSystemError, ERROR_ACCESS_DENIED);

    if (!SetFileAttributesW(small.c_str(), FILE_ATTRIBUTE_OFFLINE) ||
        !(GetFileAttributesW(small.c_str()) & FILE_ATTRIBUTE_OFFLINE))
        GTEST_SKIP() << "the file system here keeps no offline attribute";
    UniqueHandle offline = OpenForReading(small, 0, FILE_READ_ATTRIBUTES);
    Held away;
    ReadOpen(offline.get(), away);
    EXPECT_EQ(away.r.nReason, OSTREL_REASON_OFFLINE);
    EXPECT_TRUE(away.r.nAttributes & FILE_ATTRIBUTE_OFFLINE);
}

// A file whose bytes are elsewhere is not opened: opening would fetch it.
TEST_F(ReportTest, OfflineFilesAreRefusedUnopened) {
    const std::wstring path = Make(L"offline.dfu", WithSuffix(Pattern(100), Sample()));
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_OFFLINE) ||
        !(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_OFFLINE))
        GTEST_SKIP() << "the file system here keeps no offline attribute";
    Held h;
    Read(path.c_str(), h);
    EXPECT_EQ(h.r.nReason, OSTREL_REASON_OFFLINE);
    EXPECT_TRUE(h.r.nAttributes & FILE_ATTRIBUTE_OFFLINE);
}

// Seeded random files and mutations of them: the verdict is always
// IsDFUFileValid's, the reason the parser's over the same bytes, the report
// stays inside its structure, and a valid file's layout lies inside it.
TEST_F(ReportTest, PropertyRandomFiles) {
    std::mt19937 rng(20261213);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::wstring path = m_scratch.Path(L"random.dfu");
    int valid = 0;
    const Deadline deadline(20000);
    for (int round = 0; round < 400 && !deadline.Passed(); ++round) {
        Bytes file;
        if (pick(4) == 0) {
            const std::uint32_t n = pick(1100);
            file = WithSuffix(Pattern(n, rng()), Sample());
            // Some with a boot prefix put before the suffix, its count right.
            if (pick(2) == 0) file = PrefixedAfterSuffix(BootPrefix(BootBlocks(n)), file);
        } else {
            DfuSe d;
            for (std::uint32_t t = pick(4); t > 0; --t) {
                Target target;
                target.alternate = static_cast<std::uint8_t>(pick(256));
                target.named = pick(2);
                target.name = std::string("Application\0Bootloader\0Settings", 31).substr(pick(3) * 11, 10);
                for (std::uint32_t e = pick(4); e > 0; --e)
                    target.elements.push_back({rng(), Pattern(pick(200), rng())});
                d.targets.push_back(target);
            }
            if (pick(3) == 0) d.imageSizeAdjust = 16;
            file = WithSuffix(BuildDfuSe(d), DfuSeSuffix());
        }
        // Mutations: bytes changed, cut, added; then sometimes the CRC made right.
        for (std::uint32_t m = pick(4); m > 0; --m) {
            switch (pick(4)) {
            case 0:
                if (!file.empty()) file[pick(static_cast<std::uint32_t>(file.size()))] ^= 1u << pick(8);
                break;
            case 1:
                if (!file.empty()) file[pick(std::min<std::uint32_t>(static_cast<std::uint32_t>(file.size()), 300))] = static_cast<std::uint8_t>(rng());
                break;
            case 2:
                file.resize(pick(static_cast<std::uint32_t>(file.size()) + 1));
                break;
            default:
                file.insert(file.begin() + pick(static_cast<std::uint32_t>(file.size()) + 1), pick(20), 0x5A);
            }
        }
        if (file.size() >= 16 && pick(2) == 0) {
            file.resize(file.size() - 4);
            Put32(file, BitwiseCrc(0xFFFFFFFFu, file.data(), file.size()));
        }
        ASSERT_TRUE(WriteFileBytes(path, file));

        dfu::CDfuReport expected;
        dfu::JudgeDfuBytes(file.data(), file.size(), expected);

        // The report in a buffer with a guard after the first version.
        std::vector<unsigned char> buffer(OSTREL_FILE_REPORT_V1_SIZE + 32, 0xEE);
        const std::uint32_t size = OSTREL_FILE_REPORT_V1_SIZE;
        std::memcpy(buffer.data(), &size, sizeof size);
        auto* report = reinterpret_cast<OstrelFileReport*>(buffer.data());
        ASSERT_EQ(m_pfnRead(path.c_str(), report), OSTREL_REPORT_FILLED);
        ASSERT_TRUE(std::all_of(buffer.begin() + size, buffer.end(), [](unsigned char b) { return b == 0xEE; }))
            << "round " << round;
        CString description;
        unsigned v, p, r;
        const bool bValid = Ostrel::IsDFUFileValid(CString(path.c_str()), description, v, p, r);
        ASSERT_EQ(report->nVerdict == OSTREL_VERDICT_VALID, bValid) << "round " << round;
        // Through a handle of the open file: the same reason; verdict-only, the same verdict.
        {
            UniqueHandle file = OpenForReading(path);
            Held whole, verdict;
            ReadOpen(file.get(), whole);
            ReadOpen(file.get(), verdict, OSTREL_READ_VERDICT_ONLY);
            ASSERT_EQ(whole.r.nReason, report->nReason) << "round " << round;
            ASSERT_EQ(verdict.r.nVerdict, report->nVerdict) << "round " << round;
        }
        ASSERT_EQ(report->nReason, static_cast<std::uint32_t>(expected.eReason)) << "round " << round;
        EXPECT_EQ(report->nOffset, expected.nOffset);
        EXPECT_EQ(report->nEnd, expected.nEnd);
        EXPECT_EQ(report->nLimit, expected.nLimit);
        // A first version's caller: the new field is not written.
        ASSERT_EQ(report->cbFilled, OSTREL_FILE_REPORT_V1_SIZE);
        if (bValid) {
            ++valid;
            EXPECT_EQ(report->nFileSize, file.size());
            std::uint32_t next = 0;
            for (std::uint32_t i = 0; i < report->nTargets; ++i) {
                const OstrelTarget& t = report->pTargets[i];
                ASSERT_EQ(t.nFirstElement, next);
                next += t.nElements;
                ASSERT_LE(t.nOffset + 274 + t.nSize, file.size());
                ASSERT_EQ(t.szName[255], '\0');
            }
            ASSERT_EQ(next, report->nElements);
            for (std::uint32_t i = 0; i < report->nElements; ++i)
                ASSERT_LE(report->pElements[i].nOffset + report->pElements[i].nSize, file.size() - report->nSuffixLength)
                    << "round " << round;
        }
        m_pfnFree(report);
    }
    EXPECT_GT(valid, 20) << "the mutations leave too few valid files to test the layout";
}

}  // namespace
