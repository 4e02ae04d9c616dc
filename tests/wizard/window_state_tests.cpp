// What the wizard's window shows as a function of its state: for each state,
// which controls are there and on, what the buttons say, which button Enter
// presses and where the focus goes. No control that could write the device is
// on, default or focused before the device has answered and taken the file.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "base/text.h"
#include "wizard/window/dialog_ids.h"
#include "wizard/window/window_state.h"

using namespace quenwick;

namespace {

// "105 Cancel", "107 off &Download", "126 hidden": a control as a person sees it.
std::string Seen(const WindowLook& look, int nId) {
    const ControlLook* c = FindControl(look, nId);
    if (!c || !c->bVisible) return std::to_string(nId) + " hidden";
    std::string s = std::to_string(nId) + (c->bEnabled ? "" : " off");
    if (c->bText) s += " " + Utf8(c->strText);
    return s;
}

PageState FilePage(Ui e, bool bFileOk) {
    PageState s;
    s.eUi = e;
    s.bFileOk = bFileOk;
    return s;
}

PageState DevicePage(Ui e, bool bTargetGiven, bool bFits, bool bCanKeep = true, bool bNoBackup = false) {
    PageState s;
    s.eUi = e;
    s.bTargetGiven = bTargetGiven;
    s.bFits = bFits;
    s.bCanUpload = true;
    s.bCanKeep = bCanKeep;
    s.bNoBackup = bNoBackup;
    s.strTargetName = L"COM5 (serial port)";
    return s;
}

PageState JobPage(Stage e, Task eTask = Task::Download) {
    PageState s;
    s.eUi = Ui::Downloading;
    s.eTask = eTask;
    s.eStage = e;
    s.strTargetName = L"COM5 (serial port)";
    return s;
}

PageState ResultPage(Outcome e, Task eTask = Task::Download) {
    PageState s;
    s.eUi = Ui::Result;
    s.eTask = eTask;
    s.result.eOutcome = e;
    return s;
}

struct Row {
    const char* pszName;
    PageState state;
    Page ePage;
    const char* pszNext;   // the main button as seen
    const char* pszClose;  // Cancel/Close/Finish as seen
    const char* pszBack;
    int nDefault;
    int nFocus;
};

TEST(WindowLook, ButtonsDefaultAndFocusOfEveryPage) {
    const Row rows[] = {
        // The file: Next only for a file read and taken; the focus never on
        // Close while the file is read (Enter would close).
        {"reading", FilePage(Ui::Reading, false), Page::File, "107 off &Next >", "105 Close", "106 off", IDC_NEXT,
         IDC_FILE_INFO},
        {"file taken", FilePage(Ui::File, true), Page::File, "107 &Next >", "105 Cancel", "106 off", IDC_NEXT, IDC_NEXT},
        {"file refused", FilePage(Ui::File, false), Page::File, "107 off &Next >", "105 Close", "106 off", IDC_NEXT,
         IDC_BROWSE},
        // The device named on the command line (/auto): while it is asked,
        // Download is off and the focus is on what is asked, not on Cancel.
        {"asking, named", DevicePage(Ui::Probing, true, false), Page::Device, "107 off &Download", "105 Cancel",
         "106 off", IDC_NEXT, IDC_TARGET_INFO},
        {"taken, named", DevicePage(Ui::Target, true, true), Page::Device, "107 &Download", "105 Cancel", "106",
         IDC_NEXT, IDC_NEXT},
        {"not taken, named", DevicePage(Ui::Target, true, false), Page::Device, "107 off &Download", "105 Cancel", "106",
         IDC_NEXT, IDC_TARGET_INFO},
        // Asked again while the last answer said it fits: off until it answers.
        {"asking again", DevicePage(Ui::Probing, true, true), Page::Device, "107 off &Download", "105 Cancel",
         "106 off", IDC_NEXT, IDC_TARGET_INFO},
        {"taken, listed", DevicePage(Ui::Target, false, true), Page::List, "107 &Download", "105 Cancel", "106",
         IDC_NEXT, IDC_TARGET_LIST},
        // What the device holds cannot be kept: Download waits for the tick.
        {"no copy, not ticked", DevicePage(Ui::Target, true, true, false), Page::Device, "107 off &Download",
         "105 Cancel", "106", IDC_NEXT, IDC_TARGET_INFO},
        {"no copy, ticked", DevicePage(Ui::Target, true, true, false, true), Page::Device, "107 &Download",
         "105 Cancel", "106", IDC_NEXT, IDC_NEXT},
        // The job: Enter on no button presses nothing (the main button is off);
        // the check can be skipped; nothing stops while the device finishes.
        {"writing", JobPage(Stage::Writing), Page::Job, "107 off &Download", "105 Cancel", "106 off", IDC_NEXT,
         IDC_CLOSE},
        {"checking", JobPage(Stage::ReadingBack), Page::Job, "107 off &Download", "105 &Skip the check", "106 off",
         IDC_NEXT, IDC_CLOSE},
        {"comparing", JobPage(Stage::ReadingBack, Task::Compare), Page::Job, "107 off &Download", "105 Cancel",
         "106 off", IDC_NEXT, IDC_CLOSE},
        {"finishing", JobPage(Stage::Finishing), Page::Job, "107 off &Download", "105 off Cancel", "106 off", IDC_NEXT,
         IDC_STATUS},
        // The result: Finish is the default, the focus on the result itself.
        {"done", ResultPage(Outcome::Done), Page::Result, "107 hidden", "105 Finish", "106 hidden", IDC_CLOSE,
         IDC_STATUS},
        {"failed", ResultPage(Outcome::LinkFailed), Page::Result, "107 hidden", "105 Finish", "106", IDC_CLOSE,
         IDC_STATUS},
        {"compared", ResultPage(Outcome::Done, Task::Compare), Page::Result, "107 hidden", "105 Finish", "106",
         IDC_CLOSE, IDC_STATUS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        const WindowLook look = Describe(row.state);
        EXPECT_EQ(row.ePage, look.ePage);
        EXPECT_EQ(row.pszNext, Seen(look, IDC_NEXT));
        EXPECT_EQ(row.pszClose, Seen(look, IDC_CLOSE));
        EXPECT_EQ(row.pszBack, Seen(look, IDC_BACK));
        EXPECT_EQ(row.nDefault, look.nDefault);
        EXPECT_EQ(row.nFocus, look.nFocus);
        // The focus goes to a control the page shows and that can take it.
        const ControlLook* focus = FindControl(look, look.nFocus);
        ASSERT_NE(nullptr, focus);
        EXPECT_TRUE(focus->bVisible && focus->bEnabled);
    }
}

// Each page's own controls, as seen: the rows that come and go on the device
// page (the memory list, the tick box), Compare, Browse, the result's buttons.
TEST(WindowLook, ControlsOfEachPage) {
    struct ControlRow {
        const char* pszName;
        PageState state;
        std::vector<std::string> seen;
    };
    PageState memories = DevicePage(Ui::Target, true, true);
    memories.memories = {L"0: Flash", L"1: Settings"};
    memories.nMemoryChosen = 1;
    PageState oneMemory = DevicePage(Ui::Target, true, true);
    oneMemory.memories = {L"0: Flash"};
    PageState memoriesAsking = memories;
    memoriesAsking.eUi = Ui::Probing;
    PageState save = DevicePage(Ui::Target, false, false);
    save.eTask = Task::Save;
    save.bCanSave = true;
    PageState saveMemories = save;  // a plain device with several memories: one is read
    saveMemories.memories = memories.memories;
    PageState copied = ResultPage(Outcome::Done);
    copied.result.strRecord = L"record";
    copied.bBackupOffered = true;
    const ControlRow rows[] = {
        {"reading", FilePage(Ui::Reading, false), {"112 off", "129 off", "111 ", "113 "}},
        {"file", FilePage(Ui::File, true), {"112", "129", "113 "}},
        {"memories", memories, {"122 &Memory to write:", "123", "128", "116 &Ask again", "126 hidden"}},
        {"one memory", oneMemory, {"122 hidden", "123 hidden"}},
        {"memories while asking", memoriesAsking, {"122 off &Memory to write:", "123 off", "128 off", "106 off"}},
        {"no copy", DevicePage(Ui::Target, true, true, false), {"126", "128"}},
        {"no copy, does not fit", DevicePage(Ui::Target, true, false, false), {"126 hidden", "128 off"}},
        {"listed", DevicePage(Ui::Target, false, false), {"114", "115", "116 &Refresh", "128 off"}},
        {"save", save, {"107 &Save...", "128 hidden", "115", "122 hidden", "123 hidden"}},
        {"save, memories", saveMemories, {"122 &Memory to read:", "123", "107 &Save..."}},
        {"writing", JobPage(Stage::Writing), {"124", "103 ", "118"}},
        {"saving", JobPage(Stage::Writing, Task::Save), {"124 hidden", "107 off &Save..."}},
        {"done, copies", copied, {"125", "127"}},
        {"done, none", ResultPage(Outcome::Done), {"125 hidden", "127 hidden"}},
    };
    for (const ControlRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        const WindowLook look = Describe(row.state);
        for (const std::string& seen : row.seen) {
            const int nId = std::stoi(seen);
            EXPECT_EQ(seen, Seen(look, nId));
        }
    }
    // The memory list shows the choice made.
    const ControlLook* list = FindControl(Describe(memories), IDC_MEMORY);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(2u, list->items.size());
    EXPECT_EQ(1, list->nChosen);
}

TEST(WindowLook, HeadingsSayHowItEnded) {
    struct HeadingRow {
        PageState state;
        const wchar_t* pszHeading;
    };
    PageState skipped = ResultPage(Outcome::Done);
    skipped.result.bCheckSkipped = true;
    PageState skippedCancelled = ResultPage(Outcome::Cancelled);
    skippedCancelled.result.bCheckSkipped = true;
    skippedCancelled.result.bComplete = true;
    PageState compareSkipped = ResultPage(Outcome::Cancelled, Task::Compare);
    compareSkipped.result.bCheckSkipped = true;
    const HeadingRow rows[] = {
        {FilePage(Ui::File, true), L"Check the firmware file"},
        {DevicePage(Ui::Target, true, true), L"Choose the device"},
        {JobPage(Stage::Writing), L"Downloading to COM5 (serial port)..."},
        {ResultPage(Outcome::Done), L"The download is complete"},
        {ResultPage(Outcome::Cancelled), L"The download was cancelled"},
        // The check skipped: its own heading, never "complete" nor "cancelled".
        {skipped, L"Written, not checked"},
        {skippedCancelled, L"Written, not checked"},
        {compareSkipped, L"The comparison was cancelled"},
    };
    for (const HeadingRow& row : rows) EXPECT_EQ(row.pszHeading, Describe(row.state).strHeading);
    // And its advice says it was written but not checked, never that it is good.
    const ControlLook* advice = FindControl(Describe(skipped), IDC_ADVICE);
    ASSERT_NE(nullptr, advice);
    EXPECT_NE(std::wstring::npos, advice->strText.find(L"check was skipped")) << Utf8(advice->strText);
    EXPECT_EQ(std::wstring::npos, advice->strText.find(L"has the new firmware")) << Utf8(advice->strText);
}

// No state but one where the device answered and takes the file (and what it
// holds can be kept, or the person ticked) has Download on; and none has it
// focused or default with another button focused by the page.
TEST(WindowLook, DownloadIsOnOnlyWhereTheDeviceTookTheFile) {
    const Ui uis[] = {Ui::Reading, Ui::ClosingAfterRead, Ui::File, Ui::Probing, Ui::Target, Ui::ClosingAfterProbe,
                      Ui::Downloading, Ui::Stopping, Ui::StoppingToClose, Ui::Result};
    for (Ui e : uis)
        for (int bits = 0; bits < 16; ++bits) {
            PageState s = DevicePage(e, bits & 1, bits & 2, bits & 4, bits & 8);
            s.bFileOk = true;
            const WindowLook look = Describe(s);
            const ControlLook* next = FindControl(look, IDC_NEXT);
            ASSERT_NE(nullptr, next);
            const bool bDownloadOn = next->bVisible && next->bEnabled && next->strText == L"&Download";
            const bool bMay = e == Ui::Target && s.bFits && (s.bCanKeep || s.bNoBackup);
            EXPECT_EQ(bMay, bDownloadOn) << static_cast<int>(e) << " bits " << bits;
        }
}

}  // namespace

namespace {

// A key that went down before the main button changed (Download came on, the
// page changed) never presses it, held or queued; one pressed after does.
TEST(WindowKeys, KeysFromBeforeTheChangeAreDropped) {
    constexpr intptr_t kFirst = 1, kRepeat = 1 | (1L << 30);
    struct KeyRow {
        const char* pszName;
        uint32_t nActionTime;
        uint32_t nDownTime;  // Enter's first going down, fed to the gate first (0: none)
        unsigned nMessage;
        uintptr_t wParam;
        intptr_t lParam;
        uint32_t nTime;
        bool bStale;
    };
    const KeyRow rows[] = {
        {"Enter queued before", 1000, 0, WM_KEYDOWN, VK_RETURN, kFirst, 990, true},
        {"Enter after", 1000, 0, WM_KEYDOWN, VK_RETURN, kFirst, 1010, false},
        {"Enter at the same time", 1000, 0, WM_KEYDOWN, VK_RETURN, kFirst, 1000, false},
        {"held from before", 1000, 990, WM_KEYDOWN, VK_RETURN, kRepeat, 1500, true},
        {"held from after", 1000, 1010, WM_KEYDOWN, VK_RETURN, kRepeat, 1500, false},
        {"its character", 1000, 0, WM_CHAR, L'\r', kFirst, 990, true},
        {"Alt+letter before", 1000, 0, WM_SYSCHAR, L'd', kFirst, 990, true},
        {"Alt+letter after", 1000, 0, WM_SYSCHAR, L'd', kFirst, 1010, false},
        // Other keys are the person's to press at any time (Tab, letters, Esc).
        {"Tab before", 1000, 0, WM_KEYDOWN, VK_TAB, kFirst, 990, false},
        {"Esc before", 1000, 0, WM_KEYDOWN, VK_ESCAPE, kFirst, 990, false},
        // The message times wrap after 49 days.
        {"after, across the wrap", 0xFFFFFF00u, 0, WM_KEYDOWN, VK_RETURN, kFirst, 0x10, false},
        {"before, across the wrap", 0x10, 0, WM_KEYDOWN, VK_RETURN, kFirst, 0xFFFFFF00u, true},
    };
    for (const KeyRow& row : rows) {
        SCOPED_TRACE(row.pszName);
        KeyGate gate;
        if (row.nDownTime) {
            gate.nActionTime = row.nDownTime;  // the first press itself passes
            EXPECT_FALSE(IsStaleKey(gate, WM_KEYDOWN, VK_RETURN, kFirst, row.nDownTime));
        }
        gate.nActionTime = row.nActionTime;
        EXPECT_EQ(row.bStale, IsStaleKey(gate, row.nMessage, row.wParam, row.lParam, row.nTime));
    }
}

}  // namespace
