// The wizard's window inside: the dialogs (wizard_frame.cpp), what each event
// does to the state (pages.cpp), and what the system gives the window
// (system_ui.cpp). Shared by those three files only.
#pragma once

#include <windows.h>
#include <shobjidl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/own.h"
#include "wizard/shared/firmware_file.h"
#include "wizard/shared/request.h"
#include "wizard/window/jobs.h"
#include "wizard/window/window_state.h"

namespace quenwick {

constexpr wchar_t kTitle[] = L"Marivex Device Firmware Upgrade Wizard";
constexpr UINT WM_APP_BROWSE = WM_APP + 4;  // ask for a file once the window shows
constexpr UINT WM_APP_REFOCUS = WM_APP + 7;  // the window is active again: the focus where the page wants it

// Keeps the computer awake while a device is written, with the reason given
// to the system (it shows in the list of power requests); let go when it ends.
class KeepAwake {
public:
    void Start(const wchar_t* pszReason);
    void Stop();
    ~KeepAwake() { Stop(); }

private:
    UniqueHandle m_request;
    bool m_bThreadState = false;  // the thread's execution state, where no request could be made
};

// Everything the window holds: the state it shows (page), what runs behind
// it, and what it remembers of what it last applied.
struct Wizard {
    HWND hwnd = nullptr;
    HWND pages[5] = {};  // by Page
    PageState page;

    Request request;        // the target filled in once chosen
    bool bNoBackupGiven = false;  // /nobackup on the command line: no download of this window keeps a copy
    // The last download's copy was refused while it ran (read protection, a
    // full disk): the target it was refused on and why. The device page then
    // offers to go on without a copy, whatever the descriptors said.
    std::wstring strRefusedOn, strRefusedWhy;
    bool bAskFile = false;  // started without a file
    // The file's firmware, shared with the jobs that read it: taking another
    // file never frees what a probe or a download still uses.
    std::shared_ptr<const FirmwareImage> image = std::make_shared<FirmwareImage>();
    std::unique_ptr<FileJob> loader;
    bool bFirstRead = true;  // the file named on the command line, read as the wizard starts
    FileFacts facts;
    std::vector<TargetChoice> choices;
    std::unique_ptr<ListJob> lister;
    bool bListAgain = false;  // asked for while a listing ran
    std::unique_ptr<DeviceWatchJob> watcher;  // the list follows devices coming and going
    std::unique_ptr<ProbeJob> probe;
    DeviceReport device;  // what the last probe found, for a choice of memory made after it
    std::unique_ptr<DownloadJob> job;
    bool bAsked = false;        // asked once per download whether to stop it
    bool bSkipPressed = false;  // the person skipped the download's check
    uint64_t nStartMs = 0, nStartBytes = 0;
    ComPtr<ITaskbarList3> taskbar;  // the progress on the taskbar button, where there is one
    std::wstring strSaveTo;         // the file a save writes
    int nSaveMemory = -1;           // the memory a save of a plain device reads, once chosen
    Outcome eExit = Outcome::Cancelled;  // the last download's outcome: the wizard's exit code
    KeepAwake awake;

    // What Apply last did, so that it changes only what differs.
    bool bApplied = false;
    Page eShown = Page::File;
    std::wstring strHeading;
    bool bMoveFocus = false;     // an event asks for the page's focus again (a new file, a new job)
    std::wstring strMainButton;  // the main button's page, text and state when it last changed
    KeyGate keys;                // keys pressed before that change are dropped
    // Layout: every control's place at the template's font, scaled to the font in use.
    std::map<HWND, RECT> baseRects;
    SIZE baseClient = {};
    int nBaseFontHeight = 0, nFontHeight = 0;
    int nDpi = 96;
    UniqueHFont font, heading;
};

// wizard_frame.cpp
void Apply(Wizard& w);                                   // the state shown
HWND Control(const Wizard& w, int nId);                  // a control of the page shown, or of the frame
bool CreateFrame(Wizard& w, HINSTANCE hInstance);        // the frame and its pages
bool DropStaleKey(Wizard& w, const MSG& msg);            // a key pressed before the main button changed

// pages.cpp: the events.
void Begin(Wizard& w);                                   // the first page, as the wizard starts
void OnCommand(Wizard& w, int nId, int nCode);
void OnClose(Wizard& w);
void OnAppMessage(Wizard& w, UINT msg, WPARAM wParam);   // the jobs' and timers' messages
bool OnEndSession(Wizard& w, bool bEnding);              // false: the session may not end now
void OnDeviceChange(Wizard& w, WPARAM wParam);
void OnListTimer(Wizard& w);
constexpr UINT_PTR kListTimer = 1;

// system_ui.cpp
enum class StopAnswer { Stop, Keep };
StopAnswer AskToStop(HWND hwnd);
bool ChooseFileToOpen(HWND hwnd, const std::wstring& strCurrent, std::wstring& strPath);
bool ChooseFileToSave(HWND hwnd, const std::wstring& strSuggested, std::wstring& strPath);
void CopyText(HWND hwnd, const std::wstring& text);
// A text that changed while the person waits: a screen reader is told.
void Announce(HWND hCtl);
void MarkLiveRegion(HWND hCtl);

}  // namespace quenwick
