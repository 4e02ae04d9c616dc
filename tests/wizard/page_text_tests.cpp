// The wizard's words as functions of what is known: each outcome's advice
// never says more than what happened, and the figures read right.
#include <gtest/gtest.h>

#include <windows.h>

#include "wizard/window/page_text.h"
#include "base/text.h"
#include "wizard/kept/record.h"
#include "wizard/shared/words.h"

using namespace quenwick;

namespace {

bool Has(const std::wstring& s, const wchar_t* what) { return s.find(what) != std::wstring::npos; }

TEST(PageText, AdviceFollowsWhatHappened) {
    struct Row {
        Outcome eOutcome;
        bool bReadBack;
        DeviceEnd eEnd;
        const wchar_t* pszMust;     // the advice says this
        const wchar_t* pszMustNot;  // and never this
    };
    const Row rows[] = {
        // The sentence above says whether it was read back: the advice, the next step alone.
        {Outcome::Done, true, DeviceEnd::Ready, L"Press Finish to close", L"read back"},
        {Outcome::Done, false, DeviceEnd::Ready, L"Press Finish to close", L"checked"},
        {Outcome::Done, true, DeviceEnd::Restarts, L"Press Finish to close", L"firmware"},
        {Outcome::Done, false, DeviceEnd::Restarts, L"Press Finish to close", L"firmware"},
        {Outcome::Done, true, DeviceEnd::WaitsForReset, L"restarted", L"has the new firmware"},
        {Outcome::Done, true, DeviceEnd::StaysInDfuMode, L"restarted", L"has the new firmware"},
        {Outcome::NotConfirmed, false, DeviceEnd::Ready, L"did not confirm", L"has the new firmware"},
        {Outcome::Cancelled, false, DeviceEnd::Ready, L"without the new firmware", L"Finish to close"},
        {Outcome::DoesNotFit, false, DeviceEnd::Ready, L"Nothing on the device was changed", L"has the new"},
        {Outcome::DeviceFailed, false, DeviceEnd::Ready, L"download again", L"has the new"},
        {Outcome::LinkFailed, false, DeviceEnd::Ready, L"cable", L"has the new"},
        {Outcome::ReadBackDiffers, false, DeviceEnd::Ready, L"does not hold the file", L"has the new"},
        {Outcome::NotFound, false, DeviceEnd::Ready, L"plugged in", L"has the new"},
    };
    for (const Row& row : rows) {
        DownloadResult r{row.eOutcome, L"", row.bReadBack, row.eEnd};
        std::wstring advice = Advice(r);
        EXPECT_TRUE(Has(advice, row.pszMust)) << static_cast<int>(row.eOutcome) << ": " << Utf8(advice);
        EXPECT_FALSE(Has(advice, row.pszMustNot)) << static_cast<int>(row.eOutcome) << ": " << Utf8(advice);
    }
    EXPECT_EQ(L"The download is complete", ResultHeading(Outcome::Done));
    EXPECT_EQ(L"The download failed", ResultHeading(Outcome::NotConfirmed));
}

TEST(PageText, TimeLeftAndFigures) {
    EXPECT_EQ(L"Less than a second left", TimeLeftText(0));
    EXPECT_EQ(L"About 1 second left", TimeLeftText(1));
    EXPECT_EQ(L"About 89 seconds left", TimeLeftText(89));
    EXPECT_EQ(L"About 2 minutes left", TimeLeftText(90));
    EXPECT_EQ(L"1 byte", Bytes(1));
    EXPECT_EQ(L"1,234,567 bytes", Bytes(1234567));
    EXPECT_EQ(L"fw.dfu", FileName(L"C:\\a\\b/fw.dfu"));
    EXPECT_EQ(L"COM5 (serial port)", TargetName(Link::Serial, L"COM5"));
    EXPECT_EQ(L"Board (USB)", TargetName(Link::Usb, L"Board"));
    EXPECT_EQ(L"Board (USB, at Port_#0001.Hub_#0002)", TargetName(Link::Usb, L"Board", L"", L"Port_#0001.Hub_#0002"));
    EXPECT_EQ(L"Board (USB, serial number A1, at Port_#0001.Hub_#0002)",
              TargetName(Link::Usb, L"Board", L"A1", L"Port_#0001.Hub_#0002"));
}

// A comparison or a save changes nothing, and its words never speak of a
// download that did not happen.
TEST(PageText, ComparisonAndSaveSayNothingWasChanged) {
    struct Row {
        Task eTask;
        Outcome eOutcome;
        const wchar_t* pszHeading;
        const wchar_t* pszMust;
    };
    const Row rows[] = {
        {Task::Compare, Outcome::Done, L"The device holds this file", L"Finish"},
        {Task::Compare, Outcome::ReadBackDiffers, L"The device does not hold this file", L"Download"},
        {Task::Compare, Outcome::LinkFailed, L"The comparison failed", L"cable"},
        {Task::Compare, Outcome::Cancelled, L"The comparison was cancelled", L"Back"},
        {Task::Save, Outcome::Done, L"What the device holds is saved", L"puts back"},
        {Task::Save, Outcome::NotKept, L"What the device holds could not be saved", L"Back"},
        {Task::Save, Outcome::NotFound, L"What the device holds could not be saved", L"plugged in"},
    };
    for (const Row& row : rows) {
        DownloadResult r{row.eOutcome, L""};
        std::wstring advice = Advice(r, row.eTask);
        EXPECT_EQ(row.pszHeading, ResultHeading(row.eOutcome, row.eTask));
        EXPECT_TRUE(Has(advice, L"Nothing on the device was changed.")) << Utf8(advice);
        EXPECT_TRUE(Has(advice, row.pszMust)) << Utf8(advice);
        EXPECT_FALSE(Has(advice, L"firmware")) << Utf8(advice);
    }
    // A board switched to DFU mode for the reading was changed in that: the
    // advice does not say otherwise (the sentence says it stays in DFU mode).
    for (Task eTask : {Task::Compare, Task::Save}) {
        DownloadResult r{Outcome::Done, L""};
        r.bLeftInDfuMode = true;
        EXPECT_FALSE(Has(Advice(r, eTask), L"Nothing on the device was changed")) << Utf8(Advice(r, eTask));
    }
    EXPECT_EQ(L"Comparing COM5 (serial port) with the file...", JobHeading(Task::Compare, L"COM5 (serial port)"));
    EXPECT_EQ(L"Saving what COM5 (serial port) holds...", JobHeading(Task::Save, L"COM5 (serial port)"));

    // Whether a device can give what it holds: it must upload, and over a
    // serial line it must already be in update mode.
    DeviceReport d;
    d.nAttributes = 0x03;
    bool bCan = false;
    EXPECT_TRUE(Has(SaveFitText(d, Link::Serial, bCan), L"press Save"));
    EXPECT_TRUE(bCan);
    d.bRuntimeMode = true;
    EXPECT_TRUE(Has(SaveFitText(d, Link::Serial, bCan), L"running its application"));
    EXPECT_FALSE(bCan);
    SaveFitText(d, Link::Usb, bCan);
    EXPECT_TRUE(bCan);
    d.nAttributes = 0x01;
    EXPECT_TRUE(Has(SaveFitText(d, Link::Usb, bCan), L"cannot give back"));
    EXPECT_FALSE(bCan);

    Progress p;
    p.eStage = Stage::Keeping;
    p.nKept = 2048;
    p.nKeepTotal = 4096;
    ProgressText t = DescribeSaveProgress(p, L"C:\\out\\board.dfu");
    EXPECT_EQ(L"Reading: 2,048 of 4,096 bytes", t.strStatus);
    EXPECT_EQ(L"Into board.dfu", t.strWhere);
}

// The words count each stage in its own unit: pages erased, bytes written,
// bytes checked; finishing gives no count. Where the bar counts more than the
// stage (the erase, the check), the words say what it counts and how far it is.
TEST(PageText, ProgressCountsEachStageInItsUnit) {
    FirmwareImage image;
    image.plain.assign(1536, 0);
    // 12 pages (as 2,048 bytes each), 1,536 written, 1,536 checked.
    const uint64_t nAll = 12 * kPageWork + 1536 * 2;
    struct Row {
        Stage eStage;
        uint64_t nErased, nWritten, nChecked, nPagesToErase, nTotal;
        const wchar_t* pszStatus;
    };
    const Row rows[] = {
        {Stage::Erasing, 3, 0, 0, 12, nAll, L"Erasing: page 3 of 12 (22% of erasing, writing and checking)"},
        {Stage::Writing, 12, 512, 0, 12, nAll, L"Writing: 512 of 1,536 bytes (90% of erasing, writing and checking)"},
        {Stage::ReadingBack, 12, 1536, 512, 12, nAll, L"Checking: 512 of 1,536 bytes (96% of erasing, writing and checking)"},
        {Stage::Writing, 12, 1536, 0, 12, 12 * kPageWork + 1536, L"Writing: 1,536 of 1,536 bytes (100% of erasing and writing)"},
        {Stage::Writing, 0, 512, 0, 0, 1536 * 2, L"Writing: 512 of 1,536 bytes (16% of writing and checking)"},
        {Stage::Writing, 0, 512, 0, 0, 1536, L"Writing: 512 of 1,536 bytes"},  // the bar is the writing
        {Stage::Finishing, 12, 1536, 1536, 12, nAll, L"Finishing: the device stores and starts the firmware. This can take a while."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.pszStatus)));
        Progress p;
        p.eStage = row.eStage;
        p.nPagesErased = row.nErased;
        p.nPagesToErase = row.nPagesToErase;
        p.nWritten = row.nWritten;
        p.nChecked = row.nChecked;
        p.nTotal = row.nTotal;
        p.nDone = row.nErased * kPageWork + row.nWritten + row.nChecked;  // as the host counts for the bar
        ProgressText t = DescribeProgress(p, image, L"C:\\fw\\app.dfu");
        EXPECT_EQ(row.pszStatus, t.strStatus);
        EXPECT_EQ(L"Firmware: 1,536 bytes from app.dfu", t.strWhere);
    }
}

TEST(PageText, DeviceAndFit) {
    DeviceReport d;
    d.nVendor = 0x1209;
    d.nProduct = 0x2001;
    d.nDfuVersion = 0x011A;
    d.nTransferSize = 1024;
    d.nAttributes = 0x07;
    AlternateSetting alt;
    ASSERT_TRUE(ParseMemoryLayout("@Application /0x08000000/04*016Kg", alt));
    d.alternates.push_back(alt);
    FirmwareImage image;
    image.bDfuSe = true;
    image.targets.push_back({0, "Application", {{0x08000000, std::vector<uint8_t>(0x4001, 1)}}});
    FileFacts facts;
    facts.bKnown = true;
    facts.nRelease = 0x0090;
    d.nRelease = 0x0100;
    std::wstring fits = FitText(d, facts, image, Outcome::Done, "");
    EXPECT_TRUE(Has(fits, L"vendor 0x1209, product 0x2001")) << Utf8(fits);
    EXPECT_TRUE(Has(fits, L"4 x 16 KiB at 0x08000000, readable, erasable, writable")) << Utf8(fits);
    EXPECT_TRUE(Has(fits, L"The file is release 0.90; the device reports release 1.00. Warning: the file is older"));
    EXPECT_TRUE(Has(fits, L"It will erase 2 pages and write 16,385 bytes in 1 memory.")) << Utf8(fits);
    EXPECT_TRUE(Has(fits, L"It takes this file"));
    // The protocol's terms come last, under Details.
    EXPECT_GT(fits.find(L"transfer size"), fits.find(L"Details:"));
    facts.nRelease = 0x0100;
    std::wstring refused = FitText(d, facts, image, Outcome::DoesNotFit, "The file is for vendor 0x0000.");
    EXPECT_FALSE(Has(refused, L"Warning"));
    EXPECT_TRUE(Has(refused, L"It does not take this file: The file is for vendor 0x0000. Nothing on it was changed."));
    EXPECT_FALSE(Has(refused, L"It will"));
}

// The record names the file, the device, each stage once with its time, and
// how it ended with the device's status in words.
TEST(Record, StagesOnceEachWithTheirTimes) {
    FileFacts facts;
    facts.bKnown = true;
    facts.nFileSize = 5016;
    facts.nCrc = 0x1234ABCD;
    facts.nVendor = 0x1209;
    facts.nProduct = 0x2001;
    FirmwareImage image;
    image.plain.assign(5000, 0);
    DownloadRecord record;
    record.Begin(L"C:\\fw\\app.dfu", facts, image, L"COM5 (serial port)", L"2026-12-14 02:00:00", 1000);
    record.Stage(Stage::Writing, 1000);
    record.Stage(Stage::Writing, 1500);
    record.Stage(Stage::Finishing, 3250);
    record.End(Outcome::DeviceFailed, L"The device reported errVERIFY.", 7, 4001);
    std::wstring text = record.Text();
    for (const wchar_t* line : {L"File: C:\\fw\\app.dfu\r\n", L"File size: 5016 bytes, CRC 0x1234ABCD\r\n",
                                L"File IDs: vendor 0x1209, product 0x2001", L"Firmware: plain DFU, 5000 bytes\r\n",
                                L"To: COM5 (serial port)\r\n", L"At 0.000 s: writing\r\n", L"At 2.250 s: finishing\r\n",
                                L"At 3.001 s: ended with exit code 4\r\n", L"Device status: errVERIFY (7)",
                                L"Result: The device reported errVERIFY.\r\n"})
        EXPECT_TRUE(Has(text, line)) << Utf8(line) << " in\n" << Utf8(text);
    EXPECT_EQ(text.find(L"writing"), text.rfind(L"writing"));  // a stage once, when it began
}

}  // namespace
