#include "wizard/pages.h"
#include "base/text.h"

#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>
#include <shobjidl.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "base/own.h"
#include "wizard/download.h"
#include "wizard/firmware_file.h"
#include "wizard/jobs.h"
#include "wizard/page_text.h"
#include "wizard/usb_device.h"

namespace quenwick {
namespace {

constexpr wchar_t kTitle[] = L"Marivex Device Firmware Upgrade Wizard";
constexpr wchar_t kClass[] = L"QuenwickWizard";
constexpr UINT WM_APP_BROWSE = WM_APP + 4;  // ask for a file once the window shows

// The status line and the Cancel button keep fixed numbers: what drives the
// window from outside (the tests, the pictures) finds them by these.
enum {
    IDC_STATUS = 103,
    IDC_CLOSE = 105,
    IDC_BACK = 106,
    IDC_NEXT = 107,
    IDC_HEADING = 110,
    IDC_FILE_PATH,
    IDC_BROWSE,
    IDC_FILE_INFO,
    IDC_LIST_LABEL,
    IDC_TARGET_LIST,
    IDC_REFRESH,
    IDC_TARGET_INFO,
    IDC_PROGRESS,
    IDC_WHERE,
    IDC_TIME_LEFT,
    IDC_ADVICE,
    IDC_MEMORY_LABEL,
    IDC_MEMORY,
    IDC_KEEP,
    IDC_COPY,
    IDC_NOBACKUP,
    IDC_PUTBACK,
    IDC_COMPARE,
    IDC_SAVE,
};

enum class Page { File, Target, Download, Result };

// The window's one state: the page it shows and what runs behind it. Every
// change goes through Go().
enum class Ui {
    Reading,            // the file page, the file being read
    ClosingAfterRead,   // closed while reading: the window goes when the read ends
    File,               // the file page
    Probing,            // the device page, its device being asked what it is
    Target,             // the device page, the last answer shown (or nothing chosen yet)
    ClosingAfterProbe,  // closed while asking: the window goes when the probe ends
    Downloading,        // the job's page: the device being written, compared or saved
    Stopping,           // told to stop: the result page follows
    StoppingToClose,    // told to stop: the window goes when the job has
    Result,             // the result page
};

Page PageOf(Ui e) {
    switch (e) {
    case Ui::Reading:
    case Ui::ClosingAfterRead:
    case Ui::File: return Page::File;
    case Ui::Probing:
    case Ui::Target:
    case Ui::ClosingAfterProbe: return Page::Target;
    case Ui::Downloading:
    case Ui::Stopping:
    case Ui::StoppingToClose: return Page::Download;
    case Ui::Result: return Page::Result;
    }
    return Page::File;
}
bool IsProbing(Ui e) { return e == Ui::Probing || e == Ui::ClosingAfterProbe; }
bool IsDownloading(Ui e) { return e == Ui::Downloading || e == Ui::Stopping || e == Ui::StoppingToClose; }

struct State {
    Request request;            // the target filled in once chosen
    bool bTargetGiven = false;  // started with a port or device named
    bool bAskFile = false;      // started without a file
    // The file's firmware, shared with the jobs that read it: taking another
    // file never frees what a probe or a download still uses.
    std::shared_ptr<const FirmwareImage> image = std::make_shared<FirmwareImage>();
    std::unique_ptr<FileJob> loader;
    bool bFirstRead = true;  // the file named on the command line, read as the wizard starts
    FileFacts facts;
    bool bFileOk = false;
    std::wstring strRefusal;
    Ui eUi = Ui::File;
    std::vector<TargetChoice> choices;
    std::unique_ptr<ListJob> lister;
    bool bListAgain = false;  // asked for while a listing ran
    std::unique_ptr<ProbeJob> probe;
    DeviceReport device;  // what the last probe found, for a choice of memory made after it
    bool bFits = false;   // the last probe says the chosen target takes the file
    std::unique_ptr<DownloadJob> job;
    bool bAsked = false;  // asked once per download whether to stop it
    Stage eStage = Stage::Preparing;  // the download's stage as last shown
    Outcome eOutcome = Outcome::Cancelled;
    uint64_t nStartMs = 0, nStartBytes = 0;
    int nDpi = 96;
    int nScale = 1000;  // the layout's scale, per mille: the DPI or the text size, whichever is larger
    HFONT hFont = nullptr, hBold = nullptr;
    HWND hFocus = nullptr;  // kept while another window is active
    ComPtr<ITaskbarList3> taskbar;  // the progress on the taskbar button, where there is one
    std::wstring strRecord;         // the last download's record, for Copy details
    std::wstring strBackup;         // the copy the last download kept, for "Put back what was there"
    bool bCanKeep = true;           // what the chosen device holds can be kept before the download
    Task eTask = Task::Download;    // what the device page leads to, and the job does
    bool bCanSave = false;          // the chosen device can give what it holds (a save)
    std::wstring strSaveTo;         // the file a save writes
    Outcome eExit = Outcome::Cancelled;  // the last download's outcome: the wizard's exit code
};

int Scale(const State& s, int n) { return MulDiv(n, s.nScale, 1000); }

int SystemDpi() {
    HDC hdc = GetDC(nullptr);
    int nDpi = hdc ? GetDeviceCaps(hdc, LOGPIXELSY) : 96;
    if (hdc) ReleaseDC(nullptr, hdc);
    return nDpi;
}

// The message font at a DPI (the system gives it at its own).
LOGFONTW MessageFont(int nDpi) {
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW font = metrics.lfMessageFont;
    font.lfHeight = MulDiv(font.lfHeight ? font.lfHeight : -11, nDpi, SystemDpi());
    return font;
}

// The layout was drawn for text 13 pixels high at 96 DPI: it grows with the
// DPI, and with the text when someone has made it larger.
int LayoutScale(int nDpi) {
    LOGFONTW lf = MessageFont(nDpi);
    int nScale = MulDiv(1000, nDpi, 96);
    HDC hdc = GetDC(nullptr);
    HFONT hFont = CreateFontIndirectW(&lf);
    if (hdc && hFont) {
        HGDIOBJ old = SelectObject(hdc, hFont);
        TEXTMETRICW tm = {};
        if (GetTextMetricsW(hdc, &tm)) nScale = std::max(nScale, MulDiv(1000, tm.tmHeight, 13));
        SelectObject(hdc, old);
    }
    if (hFont) DeleteObject(hFont);  // made just above for the measure
    if (hdc) ReleaseDC(nullptr, hdc);
    return nScale;
}

void MakeFonts(State& s) {
    if (s.hFont) DeleteObject(s.hFont);  // the window's own, made here before
    if (s.hBold) DeleteObject(s.hBold);
    LOGFONTW lf = MessageFont(s.nDpi);
    s.hFont = CreateFontIndirectW(&lf);
    // The heading in a wizard's main-instruction style: half as large again.
    // (Its colour stays the text's: the system's hot-track colour, which
    // Windows draws blue, is near the background's in some themes.)
    lf.lfHeight = lf.lfHeight * 3 / 2;
    s.hBold = CreateFontIndirectW(&lf);
}

HWND Item(HWND hwnd, int id) { return GetDlgItem(hwnd, id); }
void SetText(HWND hwnd, int id, const std::wstring& text) { SetDlgItemTextW(hwnd, id, text.c_str()); }
void Enable(HWND hwnd, int id, bool b) { EnableWindow(Item(hwnd, id), b ? TRUE : FALSE); }
// A text that changes while the person waits: a screen reader is told.
void Announce(HWND hwnd, int id, const std::wstring& text) {
    SetText(hwnd, id, text);
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, Item(hwnd, id), OBJID_CLIENT, CHILDID_SELF);
}
void SetHeading(HWND hwnd, const std::wstring& text) { Announce(hwnd, IDC_HEADING, text); }

// Places a control in 96-DPI units, scaled to the display.
void Place(HWND hwnd, const State& s, int id, int x, int y, int w, int h) {
    MoveWindow(Item(hwnd, id), Scale(s, x), Scale(s, y), Scale(s, w), Scale(s, h), FALSE);
}

HWND AddControl(HWND parent, State& s, const wchar_t* pszClass, const wchar_t* pszText, DWORD style, DWORD exStyle,
                int id, HFONT hFont) {
    HWND c = CreateWindowExW(exStyle, pszClass, pszText, WS_CHILD | style, 0, 0, 10, 10, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(hFont ? hFont : s.hFont), FALSE);
    return c;
}

constexpr int kPageControls[] = {IDC_FILE_PATH, IDC_BROWSE,      IDC_FILE_INFO, IDC_LIST_LABEL, IDC_TARGET_LIST,
                                 IDC_REFRESH,   IDC_TARGET_INFO, IDC_STATUS,    IDC_PROGRESS,   IDC_WHERE,
                                 IDC_TIME_LEFT, IDC_ADVICE,      IDC_MEMORY_LABEL, IDC_MEMORY, IDC_KEEP, IDC_COPY,
                                 IDC_NOBACKUP,  IDC_PUTBACK,     IDC_COMPARE,   IDC_SAVE};

std::wstring TargetName(const State& s) {
    return TargetName(s.request.eLink, s.request.strTarget, s.request.strSerial, s.request.strLocation);
}

// The button Enter presses: Finish on the last page, Next or Download before.
int MainButton(const State& s) { return PageOf(s.eUi) == Page::Result ? IDC_CLOSE : IDC_NEXT; }

// Download is on where the device takes the file and what it holds can be
// kept, or the person has chosen to go on without a copy.
bool MayDownload(HWND hwnd, const State& s) {
    return s.bFits && (s.bCanKeep || IsDlgButtonChecked(hwnd, IDC_NOBACKUP) == BST_CHECKED);
}

// Compare where the device takes the file and can give its memory back.
bool MayCompare(const State& s) { return s.eUi == Ui::Target && s.bFits && s.device.CanUpload(); }

// After a download that went through there is nothing to go back to; after a
// comparison, the device page (to download); after anything else, a retry.
bool HasBack(const State& s) { return s.eOutcome != Outcome::Done || s.eTask == Task::Compare; }

void UpdateButtons(HWND hwnd, State& s) {
    switch (PageOf(s.eUi)) {
    case Page::File:
        Enable(hwnd, IDC_BACK, false);
        Enable(hwnd, IDC_NEXT, s.bFileOk && s.eUi == Ui::File);
        Enable(hwnd, IDC_BROWSE, s.eUi == Ui::File);
        Enable(hwnd, IDC_SAVE, s.eUi == Ui::File);
        SetText(hwnd, IDC_NEXT, L"&Next >");
        SetText(hwnd, IDC_CLOSE, s.bFileOk ? L"Cancel" : L"Close");
        break;
    case Page::Target:
        // Back waits for the probe: the file it reads stays until it ends.
        Enable(hwnd, IDC_BACK, !IsProbing(s.eUi));
        Enable(hwnd, IDC_NEXT, (s.eTask == Task::Save ? s.bCanSave : MayDownload(hwnd, s)) && s.eUi == Ui::Target);
        SetText(hwnd, IDC_NEXT, s.eTask == Task::Save ? L"&Save..." : L"&Download");
        Enable(hwnd, IDC_COMPARE, MayCompare(s));
        SetText(hwnd, IDC_CLOSE, L"Cancel");
        Enable(hwnd, IDC_REFRESH, true);
        Enable(hwnd, IDC_MEMORY, !IsProbing(s.eUi));
        break;
    case Page::Download:
        Enable(hwnd, IDC_BACK, false);
        Enable(hwnd, IDC_NEXT, false);
        SetText(hwnd, IDC_CLOSE, L"Cancel");
        break;
    case Page::Result:
        Enable(hwnd, IDC_BACK, HasBack(s));
        Enable(hwnd, IDC_CLOSE, true);
        SetText(hwnd, IDC_CLOSE, L"Finish");
        break;
    }
    // The last page has no Next, and no Back after a download that went
    // through: no greyed button that cannot apply.
    ShowWindow(Item(hwnd, IDC_NEXT), PageOf(s.eUi) == Page::Result ? SW_HIDE : SW_SHOW);
    ShowWindow(Item(hwnd, IDC_BACK), PageOf(s.eUi) == Page::Result && !HasBack(s) ? SW_HIDE : SW_SHOW);
    // The default button is the page's main one, even while it is off: Enter
    // then does nothing, and never cancels.
    int nMain = MainButton(s);
    SendMessageW(Item(hwnd, IDC_NEXT), BM_SETSTYLE, nMain == IDC_NEXT ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
    SendMessageW(Item(hwnd, IDC_CLOSE), BM_SETSTYLE, nMain == IDC_CLOSE ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
}

// Lays out the page the state shows.
void ShowPage(HWND hwnd, State& s) {
    for (int id : kPageControls) ShowWindow(Item(hwnd, id), SW_HIDE);
    auto show = [&](int id, int x, int y, int w, int h) {
        Place(hwnd, s, id, x, y, w, h);
        ShowWindow(Item(hwnd, id), SW_SHOW);
    };
    switch (PageOf(s.eUi)) {
    case Page::File:
        // Another file can always be chosen, a refused one or not.
        SetHeading(hwnd, L"Check the firmware file");
        show(IDC_FILE_PATH, 16, 46, 396, 24);
        show(IDC_BROWSE, 420, 45, 88, 26);
        show(IDC_FILE_INFO, 16, 80, 492, 182);
        show(IDC_SAVE, 16, 270, 220, 26);
        break;
    case Page::Target:
        SetHeading(hwnd, s.eTask == Task::Save ? L"Save what a device holds" : L"Choose the device");
        if (s.bTargetGiven) {
            show(IDC_TARGET_INFO, 16, 46, 492, 216);
            show(IDC_REFRESH, 400, 270, 108, 26);
            SetText(hwnd, IDC_REFRESH, L"&Ask again");
            if (s.eTask != Task::Save) show(IDC_COMPARE, 284, 270, 108, 26);
        } else {
            show(IDC_LIST_LABEL, 16, 46, 380, 18);
            show(IDC_TARGET_LIST, 16, 66, 380, 90);
            show(IDC_REFRESH, 404, 65, 104, 26);
            SetText(hwnd, IDC_REFRESH, L"&Refresh");
            if (s.eTask != Task::Save) show(IDC_COMPARE, 404, 97, 104, 26);
            show(IDC_TARGET_INFO, 16, 164, 492, 136);
        }
        break;
    case Page::Download:
        SetHeading(hwnd, JobHeading(s.eTask, TargetName(s)));
        show(IDC_STATUS, 16, 46, 492, 20);
        show(IDC_PROGRESS, 16, 72, 492, 20);
        show(IDC_WHERE, 16, 102, 492, 40);
        show(IDC_TIME_LEFT, 16, 146, 492, 20);
        if (s.eTask == Task::Download) show(IDC_KEEP, 16, 186, 492, 40);
        break;
    case Page::Result:
        SetHeading(hwnd, ResultHeading(s.eOutcome, s.eTask));
        show(IDC_STATUS, 16, 46, 492, 60);
        show(IDC_ADVICE, 16, 112, 492, 60);
        if (!s.strRecord.empty()) show(IDC_COPY, 16, 270, 120, 26);
        if (!s.strBackup.empty()) show(IDC_PUTBACK, 144, 270, 200, 26);
        break;
    }
    InvalidateRect(hwnd, nullptr, TRUE);
}

// The one way the state changes: the page is laid out anew when it changes.
void Go(HWND hwnd, State& s, Ui e, bool bLayout = false) {
    bool bNewPage = PageOf(e) != PageOf(s.eUi);
    s.eUi = e;
    if (bNewPage || bLayout) ShowPage(hwnd, s);
    UpdateButtons(hwnd, s);
}

// Starts a probe of the chosen target, unless one runs: then the choice is
// probed when that one ends.
void StartProbe(HWND hwnd, State& s) {
    if (IsProbing(s.eUi) || s.request.eLink == Link::None) return;
    s.bFits = false;
    ShowWindow(Item(hwnd, IDC_MEMORY_LABEL), SW_HIDE);
    ShowWindow(Item(hwnd, IDC_MEMORY), SW_HIDE);
    ShowWindow(Item(hwnd, IDC_NOBACKUP), SW_HIDE);
    s.bCanKeep = true;
    s.bCanSave = false;
    SetText(hwnd, IDC_TARGET_INFO, L"Asking " + TargetName(s) + L" what it is...");
    s.probe = std::make_unique<ProbeJob>(hwnd, s.request, s.image);
    s.probe->Start();
    Go(hwnd, s, Ui::Probing);
}


constexpr UINT_PTR kListTimer = 1;
constexpr UINT kListDelayMs = 300;  // a plug-in burst of device changes, listed once

// Lists the ports and devices on a worker; one listing at a time, another
// after it when asked for meanwhile.
void StartListing(HWND hwnd, State& s) {
    if (s.lister) {
        s.bListAgain = true;
        return;
    }
    s.lister = std::make_unique<ListJob>(hwnd);
    s.lister->Start();
}

// The lists made: shown, the choice kept where it still is.
void OnListed(HWND hwnd, State& s) {
    s.lister->Join();
    std::vector<TargetChoice> choices = s.lister->Result();
    s.lister.reset();
    if (s.bListAgain) {
        s.bListAgain = false;
        StartListing(hwnd, s);
    }
    if (PageOf(s.eUi) != Page::Target || s.bTargetGiven) return;
    HWND list = Item(hwnd, IDC_TARGET_LIST);
    s.choices = choices;
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    int nSelect = -1;
    for (size_t i = 0; i < choices.size(); ++i) {
        const TargetChoice& c = choices[i];
        std::wstring text = TargetName(c.eLink, c.strName, c.strSerial, c.strLocation);
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        if (c.eLink == s.request.eLink && c.strName == s.request.strTarget && c.strSerial == s.request.strSerial &&
            c.strLocation == s.request.strLocation)
            nSelect = static_cast<int>(i);
    }
    if (nSelect >= 0) {
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(nSelect), 0);
    } else if (s.request.eLink != Link::None) {
        // The chosen one has gone.
        s.request.eLink = Link::None;
        s.request.strTarget.clear();
        s.request.strSerial.clear();
        s.request.strLocation.clear();
        s.bFits = false;
        if (!IsProbing(s.eUi)) SetText(hwnd, IDC_TARGET_INFO, L"");
    }
    if (choices.empty())
        SetText(hwnd, IDC_TARGET_INFO,
                L"No serial port and no DFU device is present. Plug the device in; the list follows by itself, or "
                L"press Refresh.");
    else if (s.request.eLink == Link::None && !IsProbing(s.eUi))
        SetText(hwnd, IDC_TARGET_INFO, L"Choose a port or device: the wizard asks it what it is before anything "
                                       L"is changed.");
    UpdateButtons(hwnd, s);
}

// The device page: the chosen port or device is asked (again) on arrival,
// so that after a failure Back leads to a fresh answer.
void EnterTarget(HWND hwnd, State& s) {
    Go(hwnd, s, Ui::Target);
    if (!s.bTargetGiven) StartListing(hwnd, s);
    if (!s.bFits) StartProbe(hwnd, s);
    SetFocus(Item(hwnd, s.bTargetGiven ? IDC_NEXT : IDC_TARGET_LIST));
}

void OnTargetChosen(HWND hwnd, State& s) {
    LRESULT i = SendDlgItemMessageW(hwnd, IDC_TARGET_LIST, LB_GETCURSEL, 0, 0);
    if (i < 0 || static_cast<size_t>(i) >= s.choices.size()) return;
    const TargetChoice& c = s.choices[static_cast<size_t>(i)];
    s.request.eLink = c.eLink;
    s.request.strTarget = c.strName;
    s.request.strSerial = c.strSerial;
    s.request.strLocation = c.strLocation;
    s.bFits = false;
    if (!IsProbing(s.eUi)) {
        StartProbe(hwnd, s);
        return;
    }
    SetText(hwnd, IDC_TARGET_INFO, L"Asking " + TargetName(s) + L" what it is...");
    UpdateButtons(hwnd, s);
}

// While the device is being changed the computer stays awake, and shutdown
// and log-off wait, with the reason said; released the moment it ends.
void KeepAlive(HWND hwnd, bool bOn) {
    if (bOn) {
        SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        ShutdownBlockReasonCreate(hwnd, L"Firmware is being written to a device. Stopping now may leave the device "
                                        L"unable to start.");
    } else {
        SetThreadExecutionState(ES_CONTINUOUS);
        ShutdownBlockReasonDestroy(hwnd);
    }
}

// Starts the job of the task on the job's page: a download, a comparison,
// or a save into s.strSaveTo. Only a download changes the device, so only
// a download keeps the computer up and asks before it stops.
void StartJob(HWND hwnd, State& s, Task eTask) {
    s.eTask = eTask;
    s.request.bNoBackup = !s.bCanKeep && IsDlgButtonChecked(hwnd, IDC_NOBACKUP) == BST_CHECKED;
    Request request = s.request;
    if (eTask == Task::Save) request.strFile = s.strSaveTo;
    if (eTask == Task::Download) KeepAlive(hwnd, true);
    // The taskbar button shows the progress where the shell offers it.
    if (!s.taskbar && FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                              s.taskbar.put_void())))
        s.taskbar.reset();
    if (s.taskbar) s.taskbar->SetProgressState(hwnd, TBPF_NORMAL);
    s.job = std::make_unique<DownloadJob>(hwnd, request, s.image, s.facts, eTask);
    s.bAsked = false;
    s.eStage = Stage::Preparing;
    s.nStartMs = 0;
    Go(hwnd, s, Ui::Downloading, true);
    SetText(hwnd, IDC_STATUS, L"Starting...");
    SetText(hwnd, IDC_WHERE, L"");
    SetText(hwnd, IDC_TIME_LEFT, L"");
    SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, 0, 0);
    SetFocus(Item(hwnd, IDC_CLOSE));
    s.job->Start();
}

// Asked once per download: whether to stop it. Skipping the read-back, a
// comparison or a save changes nothing on the device: no question.
bool ConfirmStop(HWND hwnd, State& s) {
    if (s.bAsked || s.eStage == Stage::ReadingBack || s.eTask != Task::Download) return true;
    int answer = MessageBoxW(hwnd,
                             L"Stop the download? The device is left waiting in DFU mode without the new firmware; "
                             L"download again to finish.",
                             kTitle, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    if (answer != IDYES) return false;
    s.bAsked = true;
    return true;
}

// Cancel or close during a download: asked once, then the worker aborts.
// The download may have ended while the question was open.
void StopDownload(HWND hwnd, State& s, Ui eNext) {
    if (!ConfirmStop(hwnd, s) || !IsDownloading(s.eUi)) return;
    s.job->Cancel();
    SetText(hwnd, IDC_STATUS, L"Stopping...");
    Go(hwnd, s, eNext);
}

// Reads the file on a worker; the page says so meanwhile.
void LoadFile(HWND hwnd, State& s, const std::wstring& strPath) {
    s.request.strFile = strPath;
    SetText(hwnd, IDC_FILE_PATH, strPath);
    SetText(hwnd, IDC_FILE_INFO, L"Reading the file...");
    s.bFits = false;
    s.loader = std::make_unique<FileJob>(hwnd, s.request);
    s.loader->Start();
    Go(hwnd, s, Ui::Reading);
}

void OnProgress(HWND hwnd, State& s) {
    Progress p = s.job->TakeProgress();
    s.eStage = p.eStage;
    if (p.nTotal) {
        SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(p.nDone * 1000 / p.nTotal), 0);
        if (s.taskbar) s.taskbar->SetProgressValue(hwnd, p.nDone, p.nTotal);
    }
    ProgressText text = s.eTask == Task::Save ? DescribeSaveProgress(p, s.strSaveTo)
                                              : DescribeProgress(p, *s.image, s.request.strFile);
    SetText(hwnd, IDC_STATUS, text.strStatus);
    // Nothing can be stopped while the device finishes; a download's
    // read-back can be skipped.
    Enable(hwnd, IDC_CLOSE, p.eStage != Stage::Finishing);
    SetText(hwnd, IDC_CLOSE,
            p.eStage == Stage::ReadingBack && s.eTask == Task::Download ? L"&Skip the check" : L"Cancel");
    SetText(hwnd, IDC_WHERE, text.strWhere);
    // The time left from the pace since the first bytes went; none while the
    // device finishes, which takes as long as it takes.
    if (p.eStage == Stage::Finishing) {
        SetText(hwnd, IDC_TIME_LEFT, L"");
        return;
    }
    uint64_t now = GetTickCount64();
    if (!s.nStartMs && p.nDone) {
        s.nStartMs = now;
        s.nStartBytes = p.nDone;
    } else if (s.nStartMs && now - s.nStartMs >= 500 && p.nDone > s.nStartBytes && p.nTotal >= p.nDone) {
        uint64_t nLeft = (p.nTotal - p.nDone) * (now - s.nStartMs) / (p.nDone - s.nStartBytes) / 1000;
        SetText(hwnd, IDC_TIME_LEFT, TimeLeftText(nLeft));
    }
}

void OnDone(HWND hwnd, State& s) {
    s.job->Join();
    KeepAlive(hwnd, false);
    if (s.taskbar) s.taskbar->SetProgressState(hwnd, TBPF_NOPROGRESS);
    // Someone who went on with other work sees that it ended.
    if (GetForegroundWindow() != hwnd) {
        FLASHWINFO flash = {sizeof flash, hwnd, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
        FlashWindowEx(&flash);
    }
    DownloadResult r = s.job->Result();
    s.eOutcome = r.eOutcome;
    if (s.eTask == Task::Download) s.eExit = r.eOutcome;
    if (s.eUi == Ui::StoppingToClose) {
        DestroyWindow(hwnd);
        return;
    }
    s.bFits = false;  // the device is asked again before another download
    s.strRecord = r.strRecord;
    // The copy can go back after a download that went through, or one that
    // failed after the device was changed.
    s.strBackup = r.eOutcome == Outcome::Done || r.bChanged ? r.strBackup : std::wstring();
    Go(hwnd, s, Ui::Result, true);
    Announce(hwnd, IDC_STATUS, r.strMessage);
    SetText(hwnd, IDC_ADVICE, Advice(r, s.eTask));
    SetFocus(Item(hwnd, IDC_STATUS));
}

// The device's description, with the rows under it that are shown (the
// memory to write, the choice to go on without a copy) taking its bottom.
void PlaceTargetRows(HWND hwnd, const State& s) {
    int yInfo = s.bTargetGiven ? 46 : 164, hInfo = s.bTargetGiven ? 216 : 136;
    int y = yInfo + hInfo;
    if (IsWindowVisible(Item(hwnd, IDC_NOBACKUP))) {
        y -= 26;
        Place(hwnd, s, IDC_NOBACKUP, 16, y + 3, 380, 20);
    }
    if (IsWindowVisible(Item(hwnd, IDC_MEMORY))) {
        y -= 30;
        Place(hwnd, s, IDC_MEMORY_LABEL, 16, y + 6, 120, 20);
        Place(hwnd, s, IDC_MEMORY, 140, y + 3, 250, 200);
    }
    Place(hwnd, s, IDC_TARGET_INFO, 16, yInfo, 492, y - yInfo - 4);
    InvalidateRect(hwnd, nullptr, TRUE);
}

void ShowFit(HWND hwnd, State& s, Outcome eFit, const std::string& strWhy) {
    s.bFits = eFit == Outcome::Done;
    std::wstring text = FitText(s.device, s.facts, *s.image, eFit, strWhy);
    // What the device holds now is kept before anything is erased; where it
    // cannot be, the person chooses to go on without a copy or to stop.
    std::string strNoCopy;
    s.bCanKeep = !s.bFits || CanKeep(s.device, *s.image, strNoCopy);
    if (!s.bCanKeep)
        text += L"\r\n\r\nWhat the device holds now cannot be kept before it is overwritten: " + Utf16(strNoCopy) +
                L" Tick the box below to download without a copy, or press Cancel to stop.";
    SendDlgItemMessageW(hwnd, IDC_NOBACKUP, BM_SETCHECK, BST_UNCHECKED, 0);
    ShowWindow(Item(hwnd, IDC_NOBACKUP), s.bCanKeep ? SW_HIDE : SW_SHOW);
    PlaceTargetRows(hwnd, s);
    SetText(hwnd, IDC_TARGET_INFO, text);
    UpdateButtons(hwnd, s);
}


// A plain file goes to one memory: where the device has several, the person
// chooses (the list under the device's description).
void ShowMemoryChoice(HWND hwnd, State& s) {
    bool bAsk = !s.image->bDfuSe && s.device.alternates.size() > 1;
    ShowWindow(Item(hwnd, IDC_MEMORY_LABEL), bAsk ? SW_SHOW : SW_HIDE);
    ShowWindow(Item(hwnd, IDC_MEMORY), bAsk ? SW_SHOW : SW_HIDE);
    if (!bAsk) return;
    HWND combo = Item(hwnd, IDC_MEMORY);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (const AlternateSetting& a : s.device.alternates) {
        std::wstring text = std::to_wstring(a.nAlternate) + L": " + Utf16(a.strName);
        LRESULT i = SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        if (a.nAlternate == s.image->nPlainAlternate) SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
    }
}

void OnMemoryChosen(HWND hwnd, State& s) {
    LRESULT i = SendDlgItemMessageW(hwnd, IDC_MEMORY, CB_GETCURSEL, 0, 0);
    // The probe's worker reads the image: it changes only between probes.
    if (s.eUi != Ui::Target || i < 0 || static_cast<size_t>(i) >= s.device.alternates.size()) return;
    // A new image with the choice, the old one left to whoever holds it.
    auto image = std::make_shared<FirmwareImage>(*s.image);
    image->nPlainAlternate = s.device.alternates[static_cast<size_t>(i)].nAlternate;
    s.image = std::move(image);
    std::string strWhy;
    Outcome eFit = CheckFit(s.device, *s.image, strWhy);
    ShowFit(hwnd, s, eFit, strWhy);
}

void OnProbed(HWND hwnd, State& s) {
    s.probe->Join();
    if (s.eUi == Ui::ClosingAfterProbe) {
        DestroyWindow(hwnd);
        return;
    }
    Go(hwnd, s, Ui::Target);
    // The choice moved on while this one was asked: ask the new one.
    if (!s.probe->Asks(s.request)) {
        StartProbe(hwnd, s);
        return;
    }
    const ProbeResult& r = s.probe->Result();
    if (r.host.eOutcome != Outcome::Done) {
        SetText(hwnd, IDC_TARGET_INFO, ProbeFailedText(TargetName(s), r.host, s.bTargetGiven));
        return;
    }
    s.device = r.host.device;
    if (s.eTask == Task::Save) {
        SetText(hwnd, IDC_TARGET_INFO, SaveFitText(s.device, s.request.eLink, s.bCanSave));
        UpdateButtons(hwnd, s);
        return;
    }
    ShowMemoryChoice(hwnd, s);
    // Judged against another file or memory than the one now chosen: again.
    std::string strWhy = r.strWhy;
    Outcome eFit = s.probe->Image() == s.image.get() ? r.eFit : CheckFit(s.device, *s.image, strWhy);
    ShowFit(hwnd, s, eFit, strWhy);
}

// The open and save dialogs, for .dfu files.
OPENFILENAMEW FileDialog(HWND hwnd, wchar_t (&szFile)[MAX_PATH], const wchar_t* pszTitle, DWORD dwFlags) {
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd;
    ofn.lpstrFilter = L"DFU firmware files (*.dfu)\0*.dfu\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = szFile;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrTitle = pszTitle;
    ofn.lpstrDefExt = L"dfu";
    ofn.Flags = dwFlags | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
    return ofn;
}

// The file a save writes: a new one, or one the person has agreed to
// replace (the dialog asks first).
bool ChooseSaveFile(HWND hwnd, State& s) {
    wchar_t szFile[MAX_PATH] = {};
    swprintf(szFile, MAX_PATH, L"%04x-%04x.dfu", s.device.nVendor, s.device.nProduct);
    OPENFILENAMEW ofn =
        FileDialog(hwnd, szFile, L"Save what the device holds", OFN_OVERWRITEPROMPT | OFN_NOREADONLYRETURN);
    if (!GetSaveFileNameW(&ofn)) return false;
    s.strSaveTo = szFile;
    return true;
}

void Browse(HWND hwnd, State& s) {
    wchar_t szFile[MAX_PATH] = {};
    if (!s.request.strFile.empty()) lstrcpynW(szFile, s.request.strFile.c_str(), MAX_PATH);
    OPENFILENAMEW ofn = FileDialog(hwnd, szFile, L"Choose the firmware file", OFN_FILEMUSTEXIST);
    if (GetOpenFileNameW(&ofn)) LoadFile(hwnd, s, szFile);
    else if (!s.bFileOk) SetText(hwnd, IDC_FILE_INFO, L"Choose the firmware file (.dfu) to download with Browse.");
    SetFocus(Item(hwnd, s.bFileOk ? IDC_NEXT : IDC_BROWSE));
}

// The controls every page has: the heading, the line and the buttons.
void PlaceFixed(HWND hwnd, const State& s) {
    Place(hwnd, s, IDC_HEADING, 16, 12, 492, 26);
    MoveWindow(GetDlgItem(hwnd, 0xFFFF), Scale(s, 16), Scale(s, 306), Scale(s, 492), 2, FALSE);
    Place(hwnd, s, IDC_BACK, 228, 318, 88, 26);
    Place(hwnd, s, IDC_NEXT, 318, 318, 92, 26);
    Place(hwnd, s, IDC_CLOSE, 420, 318, 88, 26);
}

// Moved to a monitor of another DPI: the fonts and the layout follow.
void OnDpiChanged(HWND hwnd, State& s, int nDpi, const RECT& suggested) {
    s.nDpi = nDpi;
    s.nScale = LayoutScale(nDpi);
    MakeFonts(s);
    for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(c == Item(hwnd, IDC_HEADING) ? s.hBold : s.hFont), FALSE);
    SetWindowPos(hwnd, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    PlaceFixed(hwnd, s);
    ShowPage(hwnd, s);
}

void Create(HWND hwnd, State& s) {
    MakeFonts(s);
    const DWORD text = SS_LEFT | SS_NOPREFIX;
    const DWORD info = ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP;
    AddControl(hwnd, s, L"STATIC", L"", text | WS_VISIBLE, 0, IDC_HEADING, s.hBold);
    AddControl(hwnd, s, L"EDIT", L"", ES_AUTOHSCROLL | ES_READONLY | WS_TABSTOP, WS_EX_CLIENTEDGE, IDC_FILE_PATH, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Browse...", BS_PUSHBUTTON | WS_TABSTOP, 0, IDC_BROWSE, nullptr);
    AddControl(hwnd, s, L"EDIT", L"", info, WS_EX_CLIENTEDGE, IDC_FILE_INFO, nullptr);
    AddControl(hwnd, s, L"STATIC", L"&Ports and devices present now:", SS_LEFT, 0, IDC_LIST_LABEL, nullptr);
    AddControl(hwnd, s, L"LISTBOX", L"", LBS_NOTIFY | WS_VSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT, WS_EX_CLIENTEDGE,
               IDC_TARGET_LIST, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Refresh", BS_PUSHBUTTON | WS_TABSTOP, 0, IDC_REFRESH, nullptr);
    AddControl(hwnd, s, L"EDIT", L"", info, WS_EX_CLIENTEDGE, IDC_TARGET_INFO, nullptr);
    AddControl(hwnd, s, L"STATIC", L"&Memory to write:", SS_LEFT, 0, IDC_MEMORY_LABEL, nullptr);
    AddControl(hwnd, s, L"COMBOBOX", L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0, IDC_MEMORY, nullptr);
    // One tab stop past the longest label, so that the values line up.
    UINT nTab = 64;  // dialog units
    SendDlgItemMessageW(hwnd, IDC_FILE_INFO, EM_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&nTab));
    SendDlgItemMessageW(hwnd, IDC_TARGET_INFO, EM_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&nTab));
    // The status and the result: read-only text that can be selected, copied
    // and reached with Tab, so that a screen reader reads it.
    AddControl(hwnd, s, L"EDIT", L"", ES_MULTILINE | ES_READONLY | WS_TABSTOP, 0, IDC_STATUS, nullptr);
    HWND bar = AddControl(hwnd, s, PROGRESS_CLASSW, L"", 0, 0, IDC_PROGRESS, nullptr);
    SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
    AddControl(hwnd, s, L"STATIC", L"", text, 0, IDC_WHERE, nullptr);
    AddControl(hwnd, s, L"STATIC", L"", text, 0, IDC_TIME_LEFT, nullptr);
    AddControl(hwnd, s, L"STATIC", L"", text, 0, IDC_ADVICE, nullptr);
    AddControl(hwnd, s, L"STATIC",
               L"Do not unplug the device or turn off the computer until the download has finished: a device "
               L"stopped in the middle may not start again.",
               text, 0, IDC_KEEP, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Copy details", BS_PUSHBUTTON | WS_TABSTOP, 0, IDC_COPY, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Put back what was there", BS_PUSHBUTTON | WS_TABSTOP, 0, IDC_PUTBACK, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Compare", BS_PUSHBUTTON | WS_TABSTOP, 0, IDC_COMPARE, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Save what a device holds...", BS_PUSHBUTTON | WS_TABSTOP, 0, IDC_SAVE, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"Download &without a copy of what the device holds",
               BS_AUTOCHECKBOX | WS_TABSTOP, 0, IDC_NOBACKUP, nullptr);
    AddControl(hwnd, s, L"STATIC", L"", SS_ETCHEDHORZ | WS_VISIBLE, 0, 0xFFFF, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"< &Back", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, IDC_BACK, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"&Next >", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, IDC_NEXT, nullptr);
    AddControl(hwnd, s, L"BUTTON", L"Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, IDC_CLOSE, nullptr);
    PlaceFixed(hwnd, s);
}

// The first file read: started from a port's or device's command, that
// device is asked at once (nothing is written before the person has seen it
// and pressed Download); a device named without its serial number or
// location, whose name others share, is chosen in the list.
bool RouteFirstFile(HWND hwnd, State& s, size_t nSameName) {
    if (nSameName > 1) {
        s.bTargetGiven = false;
        const std::wstring strName = s.request.strTarget;
        s.request.eLink = Link::None;
        EnterTarget(hwnd, s);
        SetText(hwnd, IDC_TARGET_INFO, L"Several devices are named \"" + strName +
                                           L"\": choose the one to download to by its serial number or where it is "
                                           L"plugged in.");
        return true;
    }
    if (!s.request.bAuto || !s.bTargetGiven) return false;
    EnterTarget(hwnd, s);
    return true;
}

void OnLoaded(HWND hwnd, State& s) {
    s.loader->Join();
    FileResult& r = s.loader->Result();
    if (s.eUi == Ui::ClosingAfterRead) {
        DestroyWindow(hwnd);
        return;
    }
    s.bFileOk = r.eOutcome == Outcome::Done;
    s.image = std::move(r.image);
    s.facts = r.facts;
    s.strRefusal = r.strError;
    const bool bFirst = std::exchange(s.bFirstRead, false);
    const size_t nSameName = r.nSameName;
    s.loader.reset();
    SetText(hwnd, IDC_FILE_INFO,
            s.bFileOk ? DescribeFile(s.request.strFile, s.facts, *s.image)
                      : L"The file " + FileName(s.request.strFile) + L" cannot be downloaded.\r\n\r\n" +
                            s.strRefusal + L"\r\n\r\nChoose another file with Browse.");
    if (bFirst && s.bFileOk && RouteFirstFile(hwnd, s, nSameName)) return;
    Go(hwnd, s, Ui::File);
    SetFocus(Item(hwnd, s.bFileOk ? IDC_NEXT : IDC_BROWSE));
}

// The record of the last download on the clipboard, as plain text.
void CopyDetails(HWND hwnd, const State& s) {
    if (s.strRecord.empty() || !OpenClipboard(hwnd)) return;
    ScopeExit close([] { CloseClipboard(); });
    EmptyClipboard();
    const size_t nBytes = (s.strRecord.size() + 1) * sizeof(wchar_t);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, nBytes);
    if (!h) return;
    {
        GlobalLockScope lock(h);
        if (lock.get()) memcpy(lock.get(), s.strRecord.c_str(), nBytes);
    }
    // The clipboard owns the memory once it has taken it; until then it is ours.
    if (!SetClipboardData(CF_UNICODETEXT, h)) GlobalFree(h);
}

void OnCommand(HWND hwnd, State& s, int id, int code) {
    switch (id) {
    case IDC_COPY:
        if (s.eUi == Ui::Result) CopyDetails(hwnd, s);
        return;
    case IDC_NOBACKUP:
        UpdateButtons(hwnd, s);
        return;
    case IDC_PUTBACK:
        // The copy goes back through the same pages, checks and record as any file.
        if (s.eUi == Ui::Result && !s.strBackup.empty()) LoadFile(hwnd, s, s.strBackup);
        return;
    case IDC_BROWSE:
        if (s.eUi == Ui::File) Browse(hwnd, s);
        return;
    case IDC_SAVE:
        // A save needs no firmware file: the device page, asked what it can give.
        if (s.eUi != Ui::File) return;
        s.eTask = Task::Save;
        s.bFits = false;
        EnterTarget(hwnd, s);
        return;
    case IDC_COMPARE:
        if (MayCompare(s)) StartJob(hwnd, s, Task::Compare);
        return;
    case IDC_REFRESH:
        if (PageOf(s.eUi) != Page::Target) return;
        if (!s.bTargetGiven) StartListing(hwnd, s);
        StartProbe(hwnd, s);
        return;
    case IDC_TARGET_LIST:
        if (code == LBN_SELCHANGE && PageOf(s.eUi) == Page::Target) OnTargetChosen(hwnd, s);
        return;
    case IDC_MEMORY:
        if (code == CBN_SELCHANGE) OnMemoryChosen(hwnd, s);
        return;
    case IDC_BACK:
        if (!IsWindowEnabled(Item(hwnd, IDC_BACK))) return;
        if (s.eUi == Ui::Target) Go(hwnd, s, Ui::File);
        else if (s.eUi == Ui::Result) EnterTarget(hwnd, s);
        return;
    case IDC_NEXT:
        if (!IsWindowEnabled(Item(hwnd, IDC_NEXT))) return;
        if (s.eUi == Ui::File) {
            s.eTask = Task::Download;
            EnterTarget(hwnd, s);
        } else if (s.eUi == Ui::Target && s.eTask == Task::Save) {
            if (s.bCanSave && ChooseSaveFile(hwnd, s)) StartJob(hwnd, s, Task::Save);
        } else if (s.eUi == Ui::Target && MayDownload(hwnd, s)) {
            StartJob(hwnd, s, Task::Download);
        }
        return;
    case IDC_CLOSE:
    case IDCANCEL:
        // Nothing can be stopped while the device finishes (Cancel is off, Esc too).
        if (IsDownloading(s.eUi) && s.eStage == Stage::Finishing) return;
        // During a download the worker aborts; the window stays to show how it ended.
        if (IsDownloading(s.eUi)) StopDownload(hwnd, s, s.eUi == Ui::StoppingToClose ? s.eUi : Ui::Stopping);
        else PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return;
    }
}

// A download runs: the device is being changed.
bool IsChanging(const State& s) { return IsDownloading(s.eUi) && s.eTask == Task::Download; }

void OnClose(HWND hwnd, State& s) {
    // The device finishes by itself: the window stays to say how it ended.
    if (IsDownloading(s.eUi) && s.eStage == Stage::Finishing) return;
    if (IsDownloading(s.eUi)) {
        // Stopped cleanly: the worker aborts, and the window goes when it has.
        StopDownload(hwnd, s, Ui::StoppingToClose);
        // It ended while the question was open: nothing left to stop.
        if (s.eUi == Ui::Result && s.bAsked) DestroyWindow(hwnd);
        return;
    }
    // A probe changes nothing and ends within its time limit; so does a read.
    if (IsProbing(s.eUi)) Go(hwnd, s, Ui::ClosingAfterProbe);
    else if (s.eUi == Ui::Reading || s.eUi == Ui::ClosingAfterRead) Go(hwnd, s, Ui::ClosingAfterRead);
    else DestroyWindow(hwnd);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* s = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        break;
    }
    case WM_CREATE:
        Create(hwnd, *s);
        return 0;
    case WM_COMMAND:
        OnCommand(hwnd, *s, LOWORD(wParam), HIWORD(wParam));
        return 0;
    case DM_GETDEFID:
        // Enter presses the button that moves on; while it is off, nothing.
        return MAKELRESULT(MainButton(*s), DC_HASDEFID);
    case WM_APP_BROWSE:
        Browse(hwnd, *s);
        return 0;
    case WM_APP_PROGRESS:
        // Once told to stop, "Stopping..." stays until the download has.
        if (s->eUi == Ui::Downloading) OnProgress(hwnd, *s);
        return 0;
    case WM_APP_DONE:
        OnDone(hwnd, *s);
        return 0;
    case WM_APP_PROBED:
        OnProbed(hwnd, *s);
        return 0;
    case WM_DEVICECHANGE:
        // A port or device arrived or left: the list follows, once per burst.
        if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE || wParam == DBT_DEVNODES_CHANGED) &&
            PageOf(s->eUi) == Page::Target && !s->bTargetGiven)
            SetTimer(hwnd, kListTimer, kListDelayMs, nullptr);
        return TRUE;
    case WM_TIMER:
        if (wParam != kListTimer) break;
        KillTimer(hwnd, kListTimer);
        StartListing(hwnd, *s);
        return 0;
    case WM_APP_LISTED:
        OnListed(hwnd, *s);
        return 0;
    case WM_APP_LOADED:
        OnLoaded(hwnd, *s);
        return 0;
    case WM_CTLCOLORSTATIC: {
        // The read-only boxes read as text, not as disabled fields; every text
        // takes its colour with its background, so that a high-contrast theme
        // never draws it in the background's colour.
        bool bBox = reinterpret_cast<HWND>(lParam) == Item(hwnd, IDC_FILE_INFO) ||
                    reinterpret_cast<HWND>(lParam) == Item(hwnd, IDC_TARGET_INFO);
        HDC hdc = reinterpret_cast<HDC>(wParam);
        SetTextColor(hdc, GetSysColor(bBox ? COLOR_WINDOWTEXT : COLOR_BTNTEXT));
        SetBkColor(hdc, GetSysColor(bBox ? COLOR_WINDOW : COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(bBox ? COLOR_WINDOW : COLOR_BTNFACE));
    }
    case WM_DPICHANGED:
        OnDpiChanged(hwnd, *s, HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_ACTIVATE:
        // The focus comes back where it was after Alt+Tab.
        if (LOWORD(wParam) == WA_INACTIVE) s->hFocus = GetFocus();
        else if (s->hFocus && IsChild(hwnd, s->hFocus)) SetFocus(s->hFocus);
        return 0;
    case WM_CLOSE:
        OnClose(hwnd, *s);
        return 0;
    case WM_QUERYENDSESSION:
        // No shutdown or log-off in the middle of a download.
        return IsChanging(*s) ? FALSE : TRUE;
    case WM_ENDSESSION:
        if (!wParam || IsChanging(*s)) return 0;
        // A comparison or a save is only stopped: the session ends.
        if (IsDownloading(s->eUi)) s->job->Cancel();
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        // The fonts made in Create, owned by this window.
        if (s->hFont) DeleteObject(s->hFont);
        if (s->hBold) DeleteObject(s->hBold);
        s->hFont = s->hBold = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HWND CreateWizardWindow(HINSTANCE hInstance, State& state) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(hInstance, MAKEINTRESOURCEW(1));  // the product's icon
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
    state.nDpi = SystemDpi();
    state.nScale = LayoutScale(state.nDpi);
    RECT rc = {0, 0, Scale(state, 524), Scale(state, 356)};
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    AdjustWindowRectEx(&rc, style, FALSE, WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT);
    return CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, kClass, kTitle, style, CW_USEDEFAULT,
                           CW_USEDEFAULT, rc.right - rc.left, rc.bottom - rc.top, nullptr, nullptr, hInstance, &state);
}

}  // namespace

Outcome ShowWizardPages(HINSTANCE hInstance, const Request& request) {
    // The taskbar's progress is a COM object of the shell, used from this thread.
    HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ScopeExit uninit([&] {
        if (SUCCEEDED(hrCom)) CoUninitialize();
    });
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);

    State state;
    state.request = request;
    state.bTargetGiven = request.eLink != Link::None;
    state.bAskFile = request.strFile.empty();
    HWND hwnd = CreateWizardWindow(hInstance, state);
    if (!hwnd) return Outcome::Cancelled;
    // The window shows at once; the file is read behind "Reading the file...".
    Go(hwnd, state, Ui::File, true);
    if (state.bAskFile) {
        state.bFirstRead = false;
        SetText(hwnd, IDC_FILE_INFO, L"Choose the firmware file (.dfu) to download with Browse.");
        PostMessageW(hwnd, WM_APP_BROWSE, 0, 0);
    } else {
        LoadFile(hwnd, state, request.strFile);
    }
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetFocus(Item(hwnd, state.bAskFile ? IDC_BROWSE : IDC_CLOSE));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(hwnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (state.job) state.job->Join();
    if (state.probe) state.probe->Join();
    if (state.lister) state.lister->Join();
    if (state.loader) state.loader->Join();
    // A refused file that was never replaced by a good one.
    if (!state.bAskFile && !state.bFileOk) return Outcome::Refused;
    return state.eExit;
}

}  // namespace quenwick
