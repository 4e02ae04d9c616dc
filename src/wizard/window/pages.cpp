// What each event does to the wizard's state: the file read, the ports and
// devices listed, a device asked, a job started, its progress and its end,
// the person's commands. Probes and jobs run on worker threads; here only
// the state changes, and the frame shows it (Apply) after every event.
#include <windows.h>
#include <dbt.h>
#include <shobjidl.h>

#include <cwchar>
#include <utility>

#include "base/text.h"
#include "wizard/kept/backup_store.h"
#include "wizard/run/download.h"
#include "wizard/shared/words.h"
#include "wizard/window/dialog_ids.h"
#include "wizard/window/page_text.h"
#include "wizard/window/wizard_window.h"

namespace quenwick {
namespace {

constexpr UINT kListDelayMs = 300;  // a plug-in burst of device changes, listed once

std::wstring TargetName(const Wizard& w) {
    return TargetName(w.request.eLink, w.request.strTarget, w.request.strSerial, w.request.strLocation);
}

// Starts a probe of the chosen target, unless one runs: then the choice is
// probed when that one ends.
void StartProbe(Wizard& w) {
    if (IsProbing(w.page.eUi) || w.request.eLink == Link::None) return;
    PageState& s = w.page;
    s.bFits = false;
    s.memories.clear();
    s.bCanKeep = true;
    s.bCanSave = false;
    s.bNoBackup = false;
    s.strTargetName = TargetName(w);
    s.strTargetInfo = L"Asking " + s.strTargetName + L" what it is...";
    w.probe = std::make_unique<ProbeJob>(w.hwnd, w.request, w.image);
    w.probe->Start();
    s.eUi = Ui::Probing;
}

// Lists the ports and devices on a worker; one listing at a time, another
// after it when asked for meanwhile.
void StartListing(Wizard& w) {
    if (w.lister) {
        w.bListAgain = true;
        return;
    }
    w.lister = std::make_unique<ListJob>(w.hwnd);
    w.lister->Start();
}

// The lists made: shown, the choice kept where it still is.
void OnListed(Wizard& w) {
    w.lister->Join();
    std::vector<TargetChoice> choices = w.lister->Result();
    w.lister.reset();
    if (w.bListAgain) {
        w.bListAgain = false;
        StartListing(w);
    }
    PageState& s = w.page;
    const bool bOnTarget = s.eUi == Ui::Probing || s.eUi == Ui::Target || s.eUi == Ui::ClosingAfterProbe;
    if (!bOnTarget || s.bTargetGiven) return;
    w.choices = choices;
    s.targets.clear();
    s.nTargetChosen = -1;
    for (size_t i = 0; i < choices.size(); ++i) {
        const TargetChoice& c = choices[i];
        s.targets.push_back(TargetName(c.eLink, c.strName, c.strSerial, c.strLocation));
        if (c.eLink == w.request.eLink && c.strName == w.request.strTarget && c.strSerial == w.request.strSerial &&
            c.strLocation == w.request.strLocation)
            s.nTargetChosen = static_cast<int>(i);
    }
    if (s.nTargetChosen < 0 && w.request.eLink != Link::None) {
        // The chosen one has gone.
        w.request.eLink = Link::None;
        w.request.strTarget.clear();
        w.request.strSerial.clear();
        w.request.strLocation.clear();
        s.bFits = false;
        s.memories.clear();
        if (!IsProbing(s.eUi)) s.strTargetInfo.clear();
    }
    if (choices.empty())
        s.strTargetInfo = L"No serial port and no DFU device is present. Plug the device in; the list follows by "
                          L"itself, or press Refresh.";
    else if (w.request.eLink == Link::None && !IsProbing(s.eUi))
        s.strTargetInfo = L"Choose a port or device: the wizard asks it what it is before anything is changed.";
}

// The device page: the chosen port or device is asked (again) on arrival,
// so that after a failure Back leads to a fresh answer.
void EnterTarget(Wizard& w) {
    w.page.eUi = Ui::Target;
    w.bMoveFocus = true;
    if (!w.page.bTargetGiven) StartListing(w);
    if (!w.page.bFits) StartProbe(w);
}

void OnTargetChosen(Wizard& w) {
    LRESULT i = SendMessageW(Control(w, IDC_TARGET_LIST), LB_GETCURSEL, 0, 0);
    if (i < 0 || static_cast<size_t>(i) >= w.choices.size()) return;
    const TargetChoice& c = w.choices[static_cast<size_t>(i)];
    w.page.nTargetChosen = static_cast<int>(i);
    w.request.eLink = c.eLink;
    w.request.strTarget = c.strName;
    w.request.strSerial = c.strSerial;
    w.request.strLocation = c.strLocation;
    w.page.bFits = false;
    if (!IsProbing(w.page.eUi)) {
        StartProbe(w);
        return;
    }
    w.page.strTargetName = TargetName(w);
    w.page.strTargetInfo = L"Asking " + w.page.strTargetName + L" what it is...";
}

// Starts the job of the task on the job's page: a download, a comparison,
// or a save into w.strSaveTo. Only a download changes the device, so only
// a download keeps the computer up and asks before it stops.
void StartJob(Wizard& w, Task eTask) {
    PageState& s = w.page;
    s.eTask = eTask;
    w.request.bNoBackup = w.bNoBackupGiven || (!s.bCanKeep && s.bNoBackup);
    Request request = w.request;
    if (eTask == Task::Save) {
        request.strFile = w.strSaveTo;
        if (w.nSaveMemory >= 0) request.nMemory = w.nSaveMemory;
    }
    if (eTask == Task::Download) {
        w.awake.Start(L"Firmware is being written to a device. Stopping now may leave the device unable to start.");
        ShutdownBlockReasonCreate(w.hwnd, L"Firmware is being written to a device. Stopping now may leave the device "
                                          L"unable to start.");
    }
    // The taskbar button shows the progress where the shell offers it.
    if (!w.taskbar && FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                              w.taskbar.put_void())))
        w.taskbar.reset();
    if (w.taskbar) w.taskbar->SetProgressState(w.hwnd, TBPF_NORMAL);
    w.job = std::make_unique<DownloadJob>(w.hwnd, request, w.image, w.facts, eTask);
    w.bAsked = false;
    w.bSkipPressed = false;
    w.nStartMs = 0;
    s.eStage = Stage::Preparing;
    s.strTargetName = TargetName(w);
    s.strStatus = L"Starting...";
    s.strWhere.clear();
    s.strTimeLeft.clear();
    s.nProgress = 0;
    s.eUi = Ui::Downloading;
    w.bMoveFocus = true;
    w.job->Start();
}

// Cancel, Esc or closing during a job. Nothing stops while the device
// finishes, and nothing is asked; skipping a download's check, or stopping
// a comparison or a save, changes nothing on the device: no question. A
// download is asked about once; it may end while the question is open.
void StopJob(Wizard& w, Ui eNext) {
    PageState& s = w.page;
    if (s.eStage == Stage::Finishing) return;
    const bool bSkip = s.eStage == Stage::ReadingBack;
    if (!w.bAsked && !bSkip && s.eTask == Task::Download) {
        if (AskToStop(w.hwnd) != StopAnswer::Stop) return;
        w.bAsked = true;
    }
    // The question was open for a while: the job may have ended or moved on
    // to finishing, which nothing stops.
    if (!IsRunning(s.eUi) || s.eStage == Stage::Finishing) return;
    if (bSkip && s.eTask == Task::Download) w.bSkipPressed = true;
    w.job->Cancel();
    s.strStatus = bSkip && s.eTask == Task::Download ? L"Skipping the check..." : L"Stopping...";
    s.eUi = eNext;
}

// Reads the file on a worker; the page says so meanwhile.
void LoadFile(Wizard& w, const std::wstring& strPath) {
    w.request.strFile = strPath;
    w.page.strFilePath = strPath;
    w.page.strFileInfo = L"Reading the file...";
    w.page.bFits = false;
    w.loader = std::make_unique<FileJob>(w.hwnd, w.request);
    w.loader->Start();
    w.page.eUi = Ui::Reading;
    w.bMoveFocus = true;
}

void OnProgress(Wizard& w) {
    Progress p = w.job->TakeProgress();
    PageState& s = w.page;
    s.eStage = p.eStage;
    if (p.nTotal) {
        s.nProgress = static_cast<int>(p.nDone * 1000 / p.nTotal);
        if (w.taskbar) w.taskbar->SetProgressValue(w.hwnd, p.nDone, p.nTotal);
    }
    ProgressText text = s.eTask == Task::Save ? DescribeSaveProgress(p, w.strSaveTo)
                                              : DescribeProgress(p, *w.image, w.request.strFile);
    s.strStatus = text.strStatus;
    s.strWhere = text.strWhere;
    // The time left from the pace since the first bytes went; none while the
    // device finishes, which takes as long as it takes.
    if (p.eStage == Stage::Finishing) {
        s.strTimeLeft.clear();
        return;
    }
    uint64_t now = GetTickCount64();
    if (!w.nStartMs && p.nDone) {
        w.nStartMs = now;
        w.nStartBytes = p.nDone;
    } else if (w.nStartMs && now - w.nStartMs >= 500 && p.nDone > w.nStartBytes && p.nTotal >= p.nDone) {
        uint64_t nLeft = (p.nTotal - p.nDone) * (now - w.nStartMs) / (p.nDone - w.nStartBytes) / 1000;
        s.strTimeLeft = TimeLeftText(nLeft);
    }
}

void OnDone(Wizard& w) {
    w.job->Join();
    if (w.page.eTask == Task::Download) {
        w.awake.Stop();
        ShutdownBlockReasonDestroy(w.hwnd);
    }
    if (w.taskbar) w.taskbar->SetProgressState(w.hwnd, TBPF_NOPROGRESS);
    // Someone who went on with other work sees that it ended.
    if (GetForegroundWindow() != w.hwnd) {
        FLASHWINFO flash = {sizeof flash, w.hwnd, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
        FlashWindowEx(&flash);
    }
    DownloadResult r = w.job->Result();
    PageState& s = w.page;
    // Skipped at the person's word: the host says so, or (a host that does not
    // tell) the download stopped after every block was written.
    if (w.bSkipPressed && s.eTask == Task::Download && !r.bReadBack &&
        (r.eOutcome == Outcome::Done || (r.eOutcome == Outcome::Cancelled && r.bComplete)))
        r.bCheckSkipped = true;
    if (s.eTask == Task::Download) w.eExit = r.eOutcome;
    // A copy refused while it was read: the next time the device page offers
    // to go on without one, with this reason.
    if (s.eTask == Task::Download && r.eOutcome == Outcome::NotKept && !r.bChanged) {
        w.strRefusedOn = TargetName(w);
        w.strRefusedWhy = r.strMessage;
    } else if (s.eTask == Task::Download && r.eOutcome != Outcome::Cancelled) {
        w.strRefusedOn.clear();
    }
    if (s.eUi == Ui::StoppingToClose) {
        DestroyWindow(w.hwnd);
        return;
    }
    s.bFits = false;  // the device is asked again before another download
    // The copy can go back after a download that went through, or one that
    // failed after the device was changed.
    s.bBackupOffered = !r.strBackup.empty() && (r.eOutcome == Outcome::Done || r.bChanged);
    s.result = std::move(r);
    s.eUi = Ui::Result;
    w.bMoveFocus = true;
}

void ShowFit(Wizard& w, Outcome eFit, const std::string& strWhy) {
    PageState& s = w.page;
    s.bFits = eFit == Outcome::Done;
    std::wstring text = FitText(w.device, w.facts, *w.image, eFit, strWhy);
    // What the device holds now is kept before anything is erased; where it
    // cannot be, the person chooses to go on without a copy or to stop.
    std::string strNoCopy;
    s.bCanKeep = !s.bFits || w.bNoBackupGiven || CanKeep(w.device, *w.image, strNoCopy);
    if (!s.bCanKeep)
        text += L"\r\n\r\nWhat the device holds now cannot be kept before it is overwritten: " + Utf16(strNoCopy) +
                L" Tick the box below to download without a copy, or press Cancel to stop.";
    else if (s.bFits && !w.bNoBackupGiven && w.strRefusedOn == TargetName(w)) {
        s.bCanKeep = false;
        text += L"\r\n\r\nThe last download could not keep a copy of what the device holds: " + w.strRefusedWhy +
                L" Tick the box below to download without a copy, or press Cancel to stop.";
    }
    if (s.bFits && w.bNoBackupGiven)
        text += L"\r\n\r\nNo copy of what the device holds will be kept (/nobackup).";
    s.bNoBackup = false;
    s.strTargetInfo = text;
}

// A plain file goes to one memory, and a save of a plain device reads one:
// where the device has several, the person chooses (the list under the
// device's description). A DfuSe device's save reads all of them.
void ListMemories(Wizard& w) {
    PageState& s = w.page;
    s.memories.clear();
    s.nMemoryChosen = -1;
    const bool bSave = s.eTask == Task::Save;
    if ((bSave ? w.device.IsDfuSe() : w.image->bDfuSe) || w.device.alternates.size() < 2) return;
    // What is read by default is the first memory, as the command line's /upload does.
    const int nChosen = !bSave                ? w.image->nPlainAlternate
                        : w.nSaveMemory >= 0     ? w.nSaveMemory
                        : w.request.nMemory >= 0 ? w.request.nMemory
                                                 : w.device.alternates.front().nAlternate;
    for (const AlternateSetting& a : w.device.alternates) {
        if (a.nAlternate == nChosen) s.nMemoryChosen = static_cast<int>(s.memories.size());
        s.memories.push_back(std::to_wstring(a.nAlternate) + L": " + Utf16(a.strName));
    }
}

void OnMemoryChosen(Wizard& w) {
    LRESULT i = SendMessageW(Control(w, IDC_MEMORY), CB_GETCURSEL, 0, 0);
    // The probe's worker reads the image: it changes only between probes.
    if (w.page.eUi != Ui::Target || i < 0 || static_cast<size_t>(i) >= w.device.alternates.size()) return;
    const uint8_t nAlternate = w.device.alternates[static_cast<size_t>(i)].nAlternate;
    w.page.nMemoryChosen = static_cast<int>(i);
    if (w.page.eTask == Task::Save) {
        w.nSaveMemory = nAlternate;
        return;
    }
    // A new image with the choice, the old one left to whoever holds it.
    auto image = std::make_shared<FirmwareImage>(*w.image);
    image->nPlainAlternate = nAlternate;
    w.image = std::move(image);
    std::string strWhy;
    Outcome eFit = CheckFit(w.device, *w.image, strWhy);
    ShowFit(w, eFit, strWhy);
}

void OnProbed(Wizard& w) {
    w.probe->Join();
    PageState& s = w.page;
    if (s.eUi == Ui::ClosingAfterProbe) {
        DestroyWindow(w.hwnd);
        return;
    }
    s.eUi = Ui::Target;
    // The choice moved on while this one was asked: ask the new one.
    if (!w.probe->Asks(w.request)) {
        StartProbe(w);
        return;
    }
    const ProbeResult& r = w.probe->Result();
    if (r.host.eOutcome != Outcome::Done) {
        s.strTargetInfo = ProbeFailedText(TargetName(w), r.host, s.bTargetGiven);
        return;
    }
    w.device = r.host.device;
    s.bCanUpload = w.device.CanUpload();
    ListMemories(w);
    if (s.eTask == Task::Save) {
        s.strTargetInfo = SaveFitText(w.device, w.request.eLink, s.bCanSave);
        return;
    }
    // Judged against another file or memory than the one now chosen: again.
    std::string strWhy = r.strWhy;
    Outcome eFit = w.probe->Image() == w.image.get() ? r.eFit : CheckFit(w.device, *w.image, strWhy);
    ShowFit(w, eFit, strWhy);
}

void Browse(Wizard& w) {
    std::wstring strPath;
    if (ChooseFileToOpen(w.hwnd, w.request.strFile, strPath)) LoadFile(w, strPath);
    else if (!w.page.bFileOk) w.page.strFileInfo = L"Choose the firmware file (.dfu) to download with Browse.";
    w.bMoveFocus = true;
}

// The first file read: started from a port's or device's command, that
// device is asked at once (nothing is written before the person has seen it
// and pressed Download); a device named without its serial number or
// location, whose name others share, is chosen in the list.
bool RouteFirstFile(Wizard& w, size_t nSameName) {
    if (nSameName > 1) {
        w.page.bTargetGiven = false;
        const std::wstring strName = w.request.strTarget;
        w.request.eLink = Link::None;
        EnterTarget(w);
        w.page.strTargetInfo = L"Several devices are named \"" + strName +
                               L"\": choose the one to download to by its serial number or where it is plugged in.";
        return true;
    }
    if (!w.request.bAuto || !w.page.bTargetGiven) return false;
    EnterTarget(w);
    return true;
}

void OnLoaded(Wizard& w) {
    w.loader->Join();
    FileResult& r = w.loader->Result();
    PageState& s = w.page;
    if (s.eUi == Ui::ClosingAfterRead) {
        DestroyWindow(w.hwnd);
        return;
    }
    s.bFileOk = r.eOutcome == Outcome::Done;
    // A plain file goes to the memory /memory named, or, for a copy of the
    // wizard's own, the one its name says it came from (the list may change it).
    if (s.bFileOk && r.image && !r.image->bDfuSe) {
        int nMemory = MemoryInCopyName(w.request.strFile);
        r.image->nPlainAlternate = w.request.nMemory >= 0 ? w.request.nMemory : nMemory;
    }
    w.image = std::move(r.image);
    w.facts = r.facts;
    const bool bFirst = std::exchange(w.bFirstRead, false);
    const size_t nSameName = r.nSameName;
    s.strFileInfo = s.bFileOk ? DescribeFile(w.request.strFile, w.facts, *w.image)
                              : L"The file " + FileName(w.request.strFile) + L" cannot be downloaded.\r\n\r\n" +
                                    r.strError + L"\r\n\r\nChoose another file with Browse.";
    w.loader.reset();
    if (bFirst && s.bFileOk && RouteFirstFile(w, nSameName)) return;
    s.eUi = Ui::File;
    w.bMoveFocus = true;
}

}  // namespace

void Begin(Wizard& w) {
    w.watcher = std::make_unique<DeviceWatchJob>(w.hwnd);
    w.watcher->Start();
    // The window shows at once; the file is read behind "Reading the file...".
    if (w.bAskFile) {
        w.bFirstRead = false;
        w.page.eUi = Ui::File;
        w.page.strFileInfo = L"Choose the firmware file (.dfu) to download with Browse.";
        PostMessageW(w.hwnd, WM_APP_BROWSE, 0, 0);
    } else {
        LoadFile(w, w.request.strFile);
    }
}

void OnAppMessage(Wizard& w, UINT msg, WPARAM) {
    switch (msg) {
    case WM_APP_BROWSE: Browse(w); break;
    case WM_APP_PROGRESS:
        // Once told to stop, "Stopping..." stays until the job has.
        if (w.page.eUi == Ui::Downloading) OnProgress(w);
        break;
    case WM_APP_DONE: OnDone(w); break;
    case WM_APP_PROBED: OnProbed(w); break;
    case WM_APP_LISTED: OnListed(w); break;
    case WM_APP_LOADED: OnLoaded(w); break;
    }
}

void OnDeviceChange(Wizard& w, WPARAM wParam) {
    // A port or device arrived or left: the list follows, once per burst.
    const bool bOnTarget = w.page.eUi == Ui::Probing || w.page.eUi == Ui::Target;
    if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE || wParam == DBT_DEVNODES_CHANGED) &&
        bOnTarget && !w.page.bTargetGiven)
        SetTimer(w.hwnd, kListTimer, kListDelayMs, nullptr);
}

void OnListTimer(Wizard& w) {
    KillTimer(w.hwnd, kListTimer);
    StartListing(w);
}

void OnCommand(Wizard& w, int nId, int nCode) {
    PageState& s = w.page;
    const WindowLook look = Describe(s);
    // A command for a control the page does not offer (a message, a key
    // meant for another page) does nothing.
    auto offered = [&](int id) {
        const ControlLook* c = FindControl(look, id);
        return c && c->bVisible && c->bEnabled;
    };
    switch (nId) {
    case IDC_COPY:
        if (offered(IDC_COPY)) CopyText(w.hwnd, s.result.strRecord);
        return;
    case IDC_NOBACKUP:
        if (offered(IDC_NOBACKUP)) s.bNoBackup = SendMessageW(Control(w, IDC_NOBACKUP), BM_GETCHECK, 0, 0) == BST_CHECKED;
        return;
    case IDC_PUTBACK:
        // The copy goes back through the same pages, checks and record as any file.
        if (offered(IDC_PUTBACK)) LoadFile(w, s.result.strBackup);
        return;
    case IDC_BROWSE:
        if (offered(IDC_BROWSE)) Browse(w);
        return;
    case IDC_SAVE:
        // A save needs no firmware file: the device page, asked what it can give.
        if (!offered(IDC_SAVE)) return;
        s.eTask = Task::Save;
        s.bFits = false;
        EnterTarget(w);
        return;
    case IDC_COMPARE:
        if (offered(IDC_COMPARE)) StartJob(w, Task::Compare);
        return;
    case IDC_REFRESH:
        if (!offered(IDC_REFRESH)) return;
        if (!s.bTargetGiven) StartListing(w);
        StartProbe(w);
        return;
    case IDC_TARGET_LIST:
        if (nCode == LBN_SELCHANGE && offered(IDC_TARGET_LIST)) OnTargetChosen(w);
        return;
    case IDC_MEMORY:
        if (nCode == CBN_SELCHANGE) OnMemoryChosen(w);
        return;
    case IDC_BACK:
        if (!offered(IDC_BACK)) return;
        if (s.eUi == Ui::Target) {
            s.eUi = Ui::File;
            w.bMoveFocus = true;
        } else if (s.eUi == Ui::Result) {
            EnterTarget(w);
        }
        return;
    case IDC_NEXT:
    case IDOK:
        if (!offered(IDC_NEXT)) return;
        if (s.eUi == Ui::File) {
            s.eTask = Task::Download;
            EnterTarget(w);
        } else if (s.eUi == Ui::Target && s.eTask == Task::Save) {
            wchar_t szName[32];
            swprintf(szName, 32, L"%04x-%04x.dfu", w.device.nVendor, w.device.nProduct);
            if (s.bCanSave && ChooseFileToSave(w.hwnd, szName, w.strSaveTo)) StartJob(w, Task::Save);
        } else if (s.eUi == Ui::Target && MayDownload(s)) {
            StartJob(w, Task::Download);
        }
        return;
    case IDC_CLOSE:
    case IDCANCEL:
        // During a job the worker stops; the window stays to show how it ended.
        if (IsRunning(s.eUi)) StopJob(w, s.eUi == Ui::StoppingToClose ? s.eUi : Ui::Stopping);
        else if (offered(IDC_CLOSE)) PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
        return;
    }
}

void OnClose(Wizard& w) {
    PageState& s = w.page;
    if (IsRunning(s.eUi)) {
        // Closed during a job: stopped as Cancel stops it, and the result
        // page shows how it ended; closed again while it stops, the window
        // goes once it has.
        if (s.eUi == Ui::Downloading) StopJob(w, Ui::Stopping);
        else if (s.eUi == Ui::Stopping) s.eUi = Ui::StoppingToClose;
        return;
    }
    // A probe changes nothing and ends within its time limit; so does a read.
    if (IsProbing(s.eUi)) s.eUi = Ui::ClosingAfterProbe;
    else if (s.eUi == Ui::Reading || s.eUi == Ui::ClosingAfterRead) s.eUi = Ui::ClosingAfterRead;
    else DestroyWindow(w.hwnd);
}

bool OnEndSession(Wizard& w, bool bEnding) {
    // A download runs: the device is being changed; the session waits.
    const bool bChanging = IsRunning(w.page.eUi) && w.page.eTask == Task::Download;
    if (!bEnding) return !bChanging;
    if (bChanging) return false;
    // A comparison or a save is only stopped: the session ends.
    if (IsRunning(w.page.eUi)) w.job->Cancel();
    DestroyWindow(w.hwnd);
    return true;
}

}  // namespace quenwick
