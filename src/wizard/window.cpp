/*
 * Shows one window describing the file and the target, with a progress bar, a status line and
 * Download and Close buttons, and runs the download on a worker thread owned by DownloadJob. The
 * worker posts WM_APP_PROGRESS and WM_APP_DONE; the window then reads the figures from the job
 * under its mutex. WindowState lives on ShowWizardWindow's stack and reaches WindowProc through
 * GWLP_USERDATA, stored at WM_NCCREATE. A close during a download asks once, cancels, and destroys
 * the window only when WM_APP_DONE arrives. ShowWizardWindow runs its own message loop until
 * WM_DESTROY posts the quit, then joins the worker and returns the outcome.
 */
#include "wizard/window.h"

#include <commctrl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "wizard/download.h"

namespace quenwick {
namespace {

constexpr wchar_t kTitle[] = L"Marivex Device Firmware Upgrade Wizard";
constexpr wchar_t kClass[] = L"QuenwickWizard";
constexpr UINT WM_APP_PROGRESS = WM_APP + 1;  // the worker has new figures
constexpr UINT WM_APP_DONE = WM_APP + 2;      // the worker has ended
// Numbered from 100 in order, so IDC_START is 104 and IDC_CLOSE is 105.
enum { IDC_FILE = 100, IDC_TARGET, IDC_PROGRESS, IDC_STATUS, IDC_START, IDC_CLOSE };

// The download on its own thread. The window reads its figures when told,
// and tells it to stop through the cancel flag.
class DownloadJob : public IHostEvents {
public:
    // The request is copied but the image is held by reference, so the image must outlive the job;
    // ShowWizardWindow joins the worker before it returns.
    DownloadJob(HWND hwnd, const Request& request, const FirmwareImage& image)
        : m_hwnd(hwnd), m_request(request), m_image(image) {}
    // Joining here keeps the thread from outliving the members its lambda reads.
    ~DownloadJob() { Join(); }
    void Start() {
        // The lambda captures this, so the job must not move or be destroyed before the thread is
        // joined.
        m_thread = std::thread([this] {
            DownloadResult result = RunDownload(m_request, m_image, *this);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_result = result;
            }
            // Posted only after the result is stored, so the handler that joins and then calls
            // Result sees it.
            PostMessageW(m_hwnd, WM_APP_DONE, 0, 0);
        });
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Only sets the flag; the download learns of it through IsCancelled, the IHostEvents hook it
    // was given.
    void Cancel() { m_bCancel = true; }
    bool IsCancelled() override { return m_bCancel; }
    // Overwrites any figures the window has not yet taken, so the window only ever shows the
    // newest.
    void OnProgress(const Progress& p) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_progress = p;
        }
        // One message in the queue at a time: a slow window never floods.
        if (!m_bPosted.exchange(true)) PostMessageW(m_hwnd, WM_APP_PROGRESS, 0, 0);
    }
    Progress TakeProgress() {
        // Cleared before the read: figures stored after this point post a fresh message. Clearing
        // after the read could drop an update that arrived in between until the next one came.
        m_bPosted = false;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progress;
    }
    // Meaningful only after WM_APP_DONE.
    DownloadResult Result() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_result;
    }

private:
    HWND m_hwnd;
    Request m_request;
    const FirmwareImage& m_image;
    std::thread m_thread;
    std::mutex m_mutex;
    Progress m_progress;
    DownloadResult m_result;
    // m_bPosted is true while a WM_APP_PROGRESS is queued and not yet taken.
    std::atomic<bool> m_bCancel{false}, m_bPosted{false};
};

struct WindowState {
    const Request* pRequest;
    const FirmwareImage* pImage;
    std::unique_ptr<DownloadJob> job;
    // bRunning spans StartDownload to WM_APP_DONE; bClosing means a close came during a download,
    // so the window goes when it ends; once bAsked is set, later stop requests skip the question.
    bool bRunning = false, bClosing = false, bAsked = false;
    // Stays Cancelled unless a download reaches WM_APP_DONE; ShowWizardWindow returns it.
    Outcome eOutcome = Outcome::Cancelled;
    HFONT hFont = nullptr;
};

std::wstring StageText(Stage e) {
    switch (e) {
    case Stage::Preparing: return L"Preparing";
    case Stage::Erasing: return L"Erasing";
    case Stage::Writing: return L"Writing";
    case Stage::ReadingBack: return L"Reading back";
    case Stage::Finishing: return L"Finishing";
    }
    // Reached only for a value the switch does not name.
    return L"";
}

// For example, a DfuSe image with two targets of 3 and 1 elements reads "2 target(s), 4
// element(s), N bytes".
std::wstring FileText(const Request& r, const FirmwareImage& image) {
    std::wstring s = L"File: " + r.strFile + L"\r\n";
    if (image.bDfuSe) {
        size_t nElements = 0;
        for (const ImageTarget& t : image.targets) nElements += t.elements.size();
        s += L"DfuSe image: " + std::to_wstring(image.targets.size()) + L" target(s), " + std::to_wstring(nElements) +
             L" element(s), " + std::to_wstring(ImageBytes(image)) + L" bytes";
    } else {
        s += L"DFU firmware: " + std::to_wstring(image.plain.size()) + L" bytes";
    }
    return s;
}

std::wstring TargetText(const Request& r) {
    switch (r.eLink) {
    case Link::Serial: return L"Target: " + r.strTarget + L" (serial link)";
    case Link::Usb: return L"Target: " + r.strTarget + L" (USB)";
    // Covers Link::None and any other value; the Download button is disabled in that case.
    default: return L"Target: none named. Choose a command with a port or a device from the file's menu.";
    }
}

// Asked once: whether to stop a download under way.
bool ConfirmStop(HWND hwnd, WindowState& s) {
    if (s.bAsked) return true;
    int answer = MessageBoxW(hwnd,
                             L"Stop the download? The device is left waiting in DFU mode without the new firmware; "
                             L"download again to finish.",
                             kTitle, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    // "No", also the default button, leaves the download running.
    if (answer != IDYES) return false;
    s.bAsked = true;
    return true;
}

void StartDownload(HWND hwnd, WindowState& s) {
    // Replaces any earlier job; its destructor joins a thread that WM_APP_DONE has already joined.
    s.job = std::make_unique<DownloadJob>(hwnd, *s.pRequest, *s.pImage);
    s.bRunning = true;
    EnableWindow(GetDlgItem(hwnd, IDC_START), FALSE);
    SetDlgItemTextW(hwnd, IDC_CLOSE, L"Cancel");
    SetDlgItemTextW(hwnd, IDC_STATUS, L"Starting...");
    SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, 0, 0);
    s.job->Start();
}

HWND AddControl(HWND parent, const wchar_t* pszClass, const wchar_t* pszText, DWORD style, int x, int y, int w, int h,
                int id, HFONT hFont) {
    HWND c = CreateWindowExW(0, pszClass, pszText, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    // hFont is null when the system font could not be read; the control then keeps its default
    // font.
    if (c && hFont) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(hFont), FALSE);
    return c;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Null until WM_NCCREATE stores it; messages before that fall through to DefWindowProcW
    // without touching it.
    auto* s = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        // lpCreateParams is the &state passed to CreateWindowExW in ShowWizardWindow.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        // Falls through to DefWindowProcW, which returns TRUE; returning 0 here would abort
        // creation.
        break;
    }
    case WM_CREATE: {
        NONCLIENTMETRICSW metrics = {sizeof metrics};
        if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
            s->hFont = CreateFontIndirectW(&metrics.lfMessageFont);
        AddControl(hwnd, L"STATIC", FileText(*s->pRequest, *s->pImage).c_str(), SS_LEFT | SS_NOPREFIX, 12, 12, 456, 36,
                   IDC_FILE, s->hFont);
        AddControl(hwnd, L"STATIC", TargetText(*s->pRequest).c_str(), SS_LEFT | SS_NOPREFIX, 12, 54, 456, 32,
                   IDC_TARGET, s->hFont);
        HWND bar = AddControl(hwnd, PROGRESS_CLASSW, L"", 0, 12, 92, 456, 18, IDC_PROGRESS, nullptr);
        // A range of 0 to 1000 lets the bar move in tenths of a percent.
        SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
        AddControl(hwnd, L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 12, 118, 456, 48, IDC_STATUS, s->hFont);
        HWND start = AddControl(hwnd, L"BUTTON", L"&Download", BS_DEFPUSHBUTTON | WS_TABSTOP, 286, 174, 88, 26,
                                IDC_START, s->hFont);
        AddControl(hwnd, L"BUTTON", L"Close", BS_PUSHBUTTON | WS_TABSTOP, 380, 174, 88, 26, IDC_CLOSE, s->hFont);
        EnableWindow(start, s->pRequest->eLink != Link::None);
        // bAuto starts the download at once, but only when a target is named.
        if (s->pRequest->bAuto && s->pRequest->eLink != Link::None) StartDownload(hwnd, *s);
        return 0;
    }
    case WM_COMMAND:
        // Ignored while a download runs.
        if (LOWORD(wParam) == IDC_START && !s->bRunning) {
            StartDownload(hwnd, *s);
            return 0;
        }
        // IDCANCEL arrives from Escape through IsDialogMessageW.
        if (LOWORD(wParam) == IDC_CLOSE || LOWORD(wParam) == IDCANCEL) {
            if (!s->bRunning) {
                DestroyWindow(hwnd);
            } else if (ConfirmStop(hwnd, *s) && s->bRunning) {
                // The worker aborts; the window stays to show how it ended.
                s->job->Cancel();
                SetDlgItemTextW(hwnd, IDC_STATUS, L"Stopping...");
            }
            return 0;
        }
        break;
    case WM_APP_PROGRESS: {
        // A progress message can come only after a job exists; the guard covers its absence.
        if (!s->job) return 0;
        Progress p = s->job->TakeProgress();
        // For example, 3000 of 12000 bytes gives 3000*1000/12000 = 250, a quarter of the bar; a
        // zero total skips the bar to avoid dividing by zero.
        if (p.nTotal) SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(p.nDone * 1000 / p.nTotal), 0);
        std::wstring text = StageText(p.eStage) + L": " + std::to_wstring(p.nDone) + L" of " +
                            std::to_wstring(p.nTotal) + L" bytes";
        if (s->pImage->bDfuSe)
            text += L" (target " + std::to_wstring(p.nTarget + 1) + L", element " + std::to_wstring(p.nElement + 1) + L")";
        SetDlgItemTextW(hwnd, IDC_STATUS, text.c_str());
        return 0;
    }
    case WM_APP_DONE: {
        // The worker posts as its last step, so this join returns promptly.
        s->job->Join();
        DownloadResult r = s->job->Result();
        s->bRunning = false;
        s->eOutcome = r.eOutcome;
        // Only success fills the bar; any other outcome leaves it at the last figures shown.
        if (r.eOutcome == Outcome::Done) SendDlgItemMessageW(hwnd, IDC_PROGRESS, PBM_SETPOS, 1000, 0);
        SetDlgItemTextW(hwnd, IDC_STATUS, r.strMessage.c_str());
        SetDlgItemTextW(hwnd, IDC_CLOSE, L"Close");
        // Download is enabled again after a failure or cancel, so the person can try again.
        EnableWindow(GetDlgItem(hwnd, IDC_START), r.eOutcome != Outcome::Done);
        if (s->bClosing) DestroyWindow(hwnd);
        return 0;
    }
    case WM_CLOSE:
        if (s->bRunning) {
            // Stopped cleanly: the worker aborts, and the window goes when it has.
            if (!ConfirmStop(hwnd, *s)) return 0;
            // The download may have ended while the question was open.
            if (s->bRunning) {
                s->bClosing = true;
                s->job->Cancel();
                SetDlgItemTextW(hwnd, IDC_STATUS, L"Stopping...");
                return 0;
            }
        }
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        if (s->hFont) DeleteObject(s->hFont);  // the font made in WM_CREATE, owned by this window
        s->hFont = nullptr;
        // Ends the message loop in ShowWizardWindow.
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

Outcome ShowWizardWindow(HINSTANCE hInstance, const Request& request, const FirmwareImage& image) {
    // The progress bar class needs the common controls registered first.
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc = {sizeof wc};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);

    // On the stack: the message loop keeps this frame alive until the window is destroyed.
    WindowState state;
    state.pRequest = &request;
    state.pImage = &image;
    // 480 by 212 is the client area; AdjustWindowRect grows it to the outer size for this style.
    RECT rc = {0, 0, 480, 212};
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    AdjustWindowRect(&rc, style, FALSE);
    HWND hwnd = CreateWindowExW(WS_EX_DLGMODALFRAME, kClass, kTitle, style, CW_USEDEFAULT, CW_USEDEFAULT,
                                rc.right - rc.left, rc.bottom - rc.top, nullptr, nullptr, hInstance, &state);
    if (!hwnd) return Outcome::Cancelled;
    ShowWindow(hwnd, SW_SHOWNORMAL);
    MSG msg;
    // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Gives the window Tab, Enter and Escape handling; Escape becomes IDCANCEL.
        if (IsDialogMessageW(hwnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Joins any worker before the caller's request and image can go away.
    if (state.job) state.job->Join();
    return state.eOutcome;
}

}  // namespace quenwick
