// The wizard window's state as plain values, and what it shows as one pure
// function of it: Describe(state) gives every control's visibility, enabled
// state and text, the default button and where the focus goes. The window
// applies the description after every event; the tests read it as a table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wizard/core/dfu_host.h"
#include "wizard/shared/request.h"

namespace quenwick {

// Where the window is: the page it shows and what runs behind it.
enum class Ui {
    Reading,            // the file page, the file being read
    ClosingAfterRead,   // closed while reading: the window goes when the read ends
    File,               // the file page
    Probing,            // the device page, its device being asked what it is
    Target,             // the device page, the last answer shown (or nothing chosen yet)
    ClosingAfterProbe,  // closed while asking: the window goes when the probe ends
    Downloading,        // the job's page: the device being written, compared or saved
    Stopping,           // told to stop: the result page follows
    StoppingToClose,    // told to stop and closed again: the window goes when the job has
    Result,             // the result page
};

// The dialogs the window shows its pages in. The device page has two: a
// list to choose from, or the one port or device the command line named.
enum class Page { File, List, Device, Job, Result };

bool IsProbing(Ui e);
bool IsRunning(Ui e);  // a job runs (downloading, or stopping)

struct PageState {
    Ui eUi = Ui::File;
    Task eTask = Task::Download;
    bool bTargetGiven = false;  // started with a port or device named

    // The file page.
    std::wstring strFilePath, strFileInfo;
    bool bFileOk = false;

    // The device page.
    std::wstring strTargetName;         // the chosen port or device in words
    std::vector<std::wstring> targets;  // the list of ports and devices present
    int nTargetChosen = -1;             // in targets; -1: none
    std::wstring strTargetInfo;
    bool bFits = false;       // the last probe says the chosen target takes the file
    bool bCanUpload = false;  // it can give its memory back (Compare)
    bool bCanSave = false;    // it can give what it holds now (Save)
    bool bCanKeep = true;     // what it holds can be kept before a download
    bool bNoBackup = false;   // the person ticked "download without a copy"
    std::vector<std::wstring> memories;  // a plain file's memories to choose from
    int nMemoryChosen = -1;

    // The job's page.
    Stage eStage = Stage::Preparing;
    std::wstring strStatus, strWhere, strTimeLeft;
    int nProgress = 0;  // per mille

    // The result page.
    DownloadResult result;
    bool bBackupOffered = false;  // the copy can go back ("Put back what was there")
};

// One control as the state shows it. Texts, items and values are set only
// where the state decides them (bText, bItems, nValue >= 0, bCheckBox).
struct ControlLook {
    int nId = 0;
    bool bVisible = false;
    bool bEnabled = true;
    bool bText = false;
    std::wstring strText;
    bool bItems = false;
    std::vector<std::wstring> items;
    int nChosen = -1;
    int nValue = -1;
    bool bCheckBox = false, bChecked = false;
};

struct WindowLook {
    Page ePage = Page::File;
    std::wstring strHeading;
    std::vector<ControlLook> controls;  // the frame's buttons and every control of the page
    int nDefault = 0;  // the button Enter presses when the focus is on no other button
    int nFocus = 0;    // where the focus goes when the page changes or the focused control goes
};

// Download is on where the device takes the file and what it holds can be
// kept, or the person has chosen to go on without a copy.
bool MayDownload(const PageState& s);
// Compare where the device takes the file and can give its memory back.
bool MayCompare(const PageState& s);

WindowLook Describe(const PageState& s);

// When the main button last changed (its page, text or state), and when
// Enter last went down (not a repeat); in the messages' time, milliseconds.
struct KeyGate {
    uint32_t nActionTime = 0;
    uint32_t nEnterDownTime = 0;
};
// Enter or an Alt+letter that went down before the main button last changed
// was meant for what was there before: a key held or pressed ahead while the
// device was asked never presses Download. Other keys pass. Records Enter's
// going down in the gate.
bool IsStaleKey(KeyGate& gate, unsigned nMessage, uintptr_t wParam, intptr_t lParam, uint32_t nTime);

// The control of a look; null when the page has none.
const ControlLook* FindControl(const WindowLook& look, int nId);

}  // namespace quenwick
