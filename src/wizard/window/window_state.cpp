#include "wizard/window/window_state.h"

#include <windows.h>

#include "wizard/window/dialog_ids.h"
#include "wizard/window/page_text.h"

namespace quenwick {

bool IsProbing(Ui e) { return e == Ui::Probing || e == Ui::ClosingAfterProbe; }
bool IsRunning(Ui e) { return e == Ui::Downloading || e == Ui::Stopping || e == Ui::StoppingToClose; }

bool MayDownload(const PageState& s) { return s.bFits && (s.bCanKeep || s.bNoBackup); }
bool MayCompare(const PageState& s) { return s.eUi == Ui::Target && s.bFits && s.bCanUpload; }

const ControlLook* FindControl(const WindowLook& look, int nId) {
    for (const ControlLook& c : look.controls)
        if (c.nId == nId) return &c;
    return nullptr;
}

namespace {

Page PageOf(const PageState& s) {
    switch (s.eUi) {
    case Ui::Reading:
    case Ui::ClosingAfterRead:
    case Ui::File: return Page::File;
    case Ui::Probing:
    case Ui::Target:
    case Ui::ClosingAfterProbe: return s.bTargetGiven ? Page::Device : Page::List;
    case Ui::Downloading:
    case Ui::Stopping:
    case Ui::StoppingToClose: return Page::Job;
    case Ui::Result: return Page::Result;
    }
    return Page::File;
}

// After a download that went through there is nothing to go back to; after a
// comparison, the device page (to download); after anything else, a retry.
bool HasBack(const PageState& s) { return s.result.eOutcome != Outcome::Done || s.eTask == Task::Compare; }

struct Builder {
    WindowLook& look;
    ControlLook& Add(int nId, bool bVisible = true, bool bEnabled = true) {
        ControlLook c;
        c.nId = nId;
        c.bVisible = bVisible;
        c.bEnabled = bEnabled;
        look.controls.push_back(c);
        return look.controls.back();
    }
    ControlLook& Text(int nId, const std::wstring& text, bool bVisible = true, bool bEnabled = true) {
        ControlLook& c = Add(nId, bVisible, bEnabled);
        c.bText = true;
        c.strText = text;
        return c;
    }
};

void FilePage(const PageState& s, Builder& b) {
    // Another file can always be chosen, a refused one or not, once the read has ended.
    b.look.strHeading = L"Check the firmware file";
    b.Text(IDC_FILE_PATH, s.strFilePath);
    b.Add(IDC_BROWSE, true, s.eUi == Ui::File);
    b.Text(IDC_FILE_INFO, s.strFileInfo);
    b.Add(IDC_SAVE, true, s.eUi == Ui::File);
    b.Add(IDC_BACK, true, false);
    const bool bNext = s.bFileOk && s.eUi == Ui::File;
    b.Text(IDC_NEXT, L"&Next >", true, bNext);
    b.Text(IDC_CLOSE, s.bFileOk ? L"Cancel" : L"Close");
    b.look.nDefault = IDC_NEXT;
    // While the file is read, the box that says so; then the way on.
    b.look.nFocus = s.eUi != Ui::File ? IDC_FILE_INFO : bNext ? IDC_NEXT : IDC_BROWSE;
}

void TargetPage(const PageState& s, Builder& b) {
    const bool bSave = s.eTask == Task::Save, bProbing = IsProbing(s.eUi);
    b.look.strHeading = bSave ? L"Save what a device holds" : L"Choose the device";
    if (!s.bTargetGiven) {
        b.Add(IDC_LIST_LABEL);
        ControlLook& list = b.Add(IDC_TARGET_LIST);
        list.bItems = true;
        list.items = s.targets;
        list.nChosen = s.nTargetChosen;
    }
    b.Text(IDC_REFRESH, s.bTargetGiven ? L"&Ask again" : L"&Refresh");
    b.Add(IDC_COMPARE, !bSave, MayCompare(s));
    b.Text(IDC_TARGET_INFO, s.strTargetInfo);
    // A plain file goes to one memory, and a plain device's save reads one:
    // where the device has several, the person chooses; the choice waits
    // while the device is asked.
    const bool bMemories = s.memories.size() > 1;
    b.Text(IDC_MEMORY_LABEL, bSave ? L"&Memory to read:" : L"&Memory to write:", bMemories, !bProbing);
    ControlLook& memory = b.Add(IDC_MEMORY, bMemories, !bProbing);
    memory.bItems = true;
    memory.items = s.memories;
    memory.nChosen = s.nMemoryChosen;
    // Where what the device holds cannot be kept, the person chooses to go on
    // without a copy, or to stop.
    ControlLook& tick = b.Add(IDC_NOBACKUP, !bSave && s.bFits && !s.bCanKeep, !bProbing);
    tick.bCheckBox = true;
    tick.bChecked = s.bNoBackup;
    // Back waits for the probe: the file it reads stays until it ends.
    b.Add(IDC_BACK, true, !bProbing);
    const bool bNext = s.eUi == Ui::Target && (bSave ? s.bCanSave : MayDownload(s));
    b.Text(IDC_NEXT, bSave ? L"&Save..." : L"&Download", true, bNext);
    b.Text(IDC_CLOSE, L"Cancel");
    b.look.nDefault = IDC_NEXT;
    // Never Cancel while the device is asked: the list to choose from, or
    // what is being asked (Enter then presses Download once it is on).
    b.look.nFocus = !s.bTargetGiven ? IDC_TARGET_LIST : bNext ? IDC_NEXT : IDC_TARGET_INFO;
}

void JobPage(const PageState& s, Builder& b) {
    const bool bDownload = s.eTask == Task::Download;
    b.look.strHeading = JobHeading(s.eTask, s.strTargetName);
    b.Text(IDC_STATUS, s.strStatus);
    b.Add(IDC_PROGRESS).nValue = s.nProgress;
    b.Text(IDC_WHERE, s.strWhere);
    b.Text(IDC_TIME_LEFT, s.strTimeLeft);
    b.Add(IDC_KEEP, bDownload);
    b.Add(IDC_BACK, true, false);
    b.Text(IDC_NEXT, s.eTask == Task::Save ? L"&Save..." : L"&Download", true, false);
    // Nothing can be stopped while the device finishes; a download's
    // read-back can be skipped.
    const bool bFinishing = s.eStage == Stage::Finishing;
    b.Text(IDC_CLOSE, s.eStage == Stage::ReadingBack && bDownload ? L"&Skip the check" : L"Cancel", true,
           !bFinishing);
    // Enter on no button presses nothing here: the main button is off.
    b.look.nDefault = IDC_NEXT;
    b.look.nFocus = bFinishing ? IDC_STATUS : IDC_CLOSE;
}

void ResultPage(const PageState& s, Builder& b) {
    b.look.strHeading = ResultHeading(s.result.eOutcome, s.eTask, s.result.bCheckSkipped);
    b.Text(IDC_STATUS, s.result.strMessage);
    b.Text(IDC_ADVICE, Advice(s.result, s.eTask));
    b.Add(IDC_COPY, !s.result.strRecord.empty());
    b.Add(IDC_PUTBACK, s.bBackupOffered);
    // The last page has no Next, and no Back after a download that went
    // through: no greyed button that cannot apply.
    b.Add(IDC_BACK, HasBack(s));
    b.Add(IDC_NEXT, false, false);
    b.Text(IDC_CLOSE, L"Finish");
    b.look.nDefault = IDC_CLOSE;
    // The result itself, where a screen reader starts reading.
    b.look.nFocus = IDC_STATUS;
}

}  // namespace

WindowLook Describe(const PageState& s) {
    WindowLook look;
    look.ePage = PageOf(s);
    Builder b{look};
    switch (look.ePage) {
    case Page::File: FilePage(s, b); break;
    case Page::List:
    case Page::Device: TargetPage(s, b); break;
    case Page::Job: JobPage(s, b); break;
    case Page::Result: ResultPage(s, b); break;
    }
    return look;
}

bool IsStaleKey(KeyGate& gate, unsigned nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nTime) {
    const bool bEnter = (nMessage == WM_KEYDOWN || nMessage == WM_CHAR) && (wParam == VK_RETURN || wParam == L'\r');
    const bool bMnemonic = nMessage == WM_SYSCHAR || nMessage == WM_SYSKEYDOWN;
    if (!bEnter && !bMnemonic) return false;
    const bool bRepeat = (lParam & (1L << 30)) != 0;
    if (nMessage == WM_KEYDOWN && bEnter && !bRepeat) gate.nEnterDownTime = nTime;
    // The times wrap after 49 days: compared as a difference.
    if (static_cast<int32_t>(nTime - gate.nActionTime) < 0) return true;
    // Held down since before the change: its repeats are the same press.
    return bEnter && bRepeat && static_cast<int32_t>(gate.nEnterDownTime - gate.nActionTime) < 0;
}

}  // namespace quenwick
