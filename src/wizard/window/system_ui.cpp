// What the system gives the wizard's window: the task dialog that asks
// whether to stop, the file dialogs, the power request, the clipboard and
// the announcements a screen reader reads.
#include <windows.h>
#include <commctrl.h>
#include <oleacc.h>
#include <shobjidl.h>

#include <cstring>

#include "wizard/window/wizard_window.h"

namespace quenwick {

// A download is stopped only when the person says so in words; Esc, closing
// the question or Enter on its default keep it going.
StopAnswer AskToStop(HWND hwnd) {
    const TASKDIALOG_BUTTON buttons[] = {{IDYES, L"Stop the download"}, {IDNO, L"Keep downloading"}};
    TASKDIALOGCONFIG config = {};
    config.cbSize = sizeof config;
    config.hwndParent = hwnd;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = kTitle;
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszMainInstruction = L"Stop the download?";
    config.pszContent = L"The device is left waiting in DFU mode without the new firmware; download again to finish.";
    config.cButtons = ARRAYSIZE(buttons);
    config.pButtons = buttons;
    config.nDefaultButton = IDNO;
    int nButton = 0;
    if (SUCCEEDED(TaskDialogIndirect(&config, &nButton, nullptr, nullptr)))
        return nButton == IDYES ? StopAnswer::Stop : StopAnswer::Keep;
    // No task dialog (no common controls 6): the same question in a message box.
    int answer = MessageBoxW(hwnd,
                             L"Stop the download? The device is left waiting in DFU mode without the new firmware; "
                             L"download again to finish.",
                             kTitle, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    return answer == IDYES ? StopAnswer::Stop : StopAnswer::Keep;
}

namespace {

const COMDLG_FILTERSPEC kDfuFiles[] = {{L"DFU firmware files (*.dfu)", L"*.dfu"}};

// Shows an open or save dialog for .dfu files; the path chosen, or false.
bool ShowFileDialog(HWND hwnd, REFCLSID clsid, const wchar_t* pszTitle, FILEOPENDIALOGOPTIONS options,
                    const std::wstring& strStart, std::wstring& strPath) {
    ComPtr<IFileDialog> dialog;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog, dialog.put_void()))) return false;
    FILEOPENDIALOGOPTIONS current = 0;
    dialog->GetOptions(&current);
    dialog->SetOptions(current | options | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetFileTypes(ARRAYSIZE(kDfuFiles), kDfuFiles);
    dialog->SetDefaultExtension(L"dfu");
    dialog->SetTitle(pszTitle);
    // Start beside the file named before, with its name in the box.
    size_t nSlash = strStart.find_last_of(L"\\/");
    if (nSlash != std::wstring::npos) {
        ComPtr<IShellItem> folder;
        const std::wstring strFolder = strStart.substr(0, nSlash);
        if (SUCCEEDED(SHCreateItemFromParsingName(strFolder.c_str(), nullptr, IID_IShellItem, folder.put_void())))
            dialog->SetFolder(folder.get());
    }
    const std::wstring strName = nSlash == std::wstring::npos ? strStart : strStart.substr(nSlash + 1);
    if (!strName.empty()) dialog->SetFileName(strName.c_str());
    if (FAILED(dialog->Show(hwnd))) return false;
    ComPtr<IShellItem> item;
    UniqueCoTaskString path;
    if (FAILED(dialog->GetResult(item.put())) || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, path.put())) || !path)
        return false;
    strPath = path.get();
    return true;
}

}  // namespace

bool ChooseFileToOpen(HWND hwnd, const std::wstring& strCurrent, std::wstring& strPath) {
    return ShowFileDialog(hwnd, CLSID_FileOpenDialog, L"Choose the firmware file", FOS_FILEMUSTEXIST, strCurrent,
                          strPath);
}

// A new file, or one the person has agreed to replace (the dialog asks first).
bool ChooseFileToSave(HWND hwnd, const std::wstring& strSuggested, std::wstring& strPath) {
    return ShowFileDialog(hwnd, CLSID_FileSaveDialog, L"Save what the device holds",
                          FOS_OVERWRITEPROMPT | FOS_NOREADONLYRETURN, strSuggested, strPath);
}

void KeepAwake::Start(const wchar_t* pszReason) {
    Stop();
    REASON_CONTEXT context = {};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = const_cast<wchar_t*>(pszReason);  // read only, for the request's life
    m_request.reset(PowerCreateRequest(&context));
    if (m_request && PowerSetRequest(m_request.get(), PowerRequestSystemRequired)) return;
    // No power request: the thread's execution state says as much, without the reason.
    m_request.reset();
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    m_bThreadState = true;
}

void KeepAwake::Stop() {
    if (m_request) {
        PowerClearRequest(m_request.get(), PowerRequestSystemRequired);
        m_request.reset();
    }
    if (m_bThreadState) SetThreadExecutionState(ES_CONTINUOUS);
    m_bThreadState = false;
}

// The record of the last download on the clipboard, as plain text.
void CopyText(HWND hwnd, const std::wstring& text) {
    if (text.empty() || !OpenClipboard(hwnd)) return;
    ScopeExit close([] { CloseClipboard(); });
    EmptyClipboard();
    const size_t nBytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, nBytes);
    if (!h) return;
    {
        GlobalLockScope lock(h);
        if (lock.get()) memcpy(lock.get(), text.c_str(), nBytes);
    }
    // The clipboard owns the memory once it has taken it; until then it is ours.
    if (!SetClipboardData(CF_UNICODETEXT, h)) GlobalFree(h);
}

#ifndef EVENT_OBJECT_LIVEREGIONCHANGED
#define EVENT_OBJECT_LIVEREGIONCHANGED 0x8019  // Windows 8's; older systems ignore it
#endif

namespace {
// UI Automation's LiveSetting property, as Active Accessibility annotates it
// ({C12BCD8E-2A8E-4950-8AE7-3625111D58EB}); not in every SDK's headers.
const GUID kLiveSettingProperty = {0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr long kLivePolite = 1;
}  // namespace

// The status and the result are live regions: a screen reader reads them
// when they change, without the focus on them. Where the system cannot
// annotate a window, the change events below still reach it.
void MarkLiveRegion(HWND hCtl) {
    ComPtr<IAccPropServices> services;
    if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                                services.put_void())))
        return;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = kLivePolite;
    services->SetHwndProp(hCtl, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, kLiveSettingProperty, value);
}

void Announce(HWND hCtl) {
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, hCtl, OBJID_CLIENT, CHILDID_SELF);
    NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, hCtl, OBJID_CLIENT, CHILDID_SELF);
}

}  // namespace quenwick
