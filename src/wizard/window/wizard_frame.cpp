// The wizard's window on the dialog manager: the frame dialog (heading, line,
// Back/Next/Cancel) with one child dialog per page, so that Tab, the arrow
// keys, mnemonics, the default button and WM_NEXTDLGCTL work as in any
// dialog. Apply shows the state after every event; nothing else sets a
// control's text, state or the focus.
#include <windows.h>
#include <commctrl.h>
#include <dbt.h>

#include <algorithm>

#include "wizard/window/dialog_ids.h"
#include "wizard/window/pages.h"
#include "wizard/window/wizard_window.h"

namespace quenwick {
namespace {

constexpr wchar_t kClass[] = L"QuenwickWizard";
constexpr int kPageTemplates[] = {IDD_PAGE_FILE, IDD_PAGE_LIST, IDD_PAGE_DEVICE, IDD_PAGE_JOB, IDD_PAGE_RESULT};

Wizard* From(HWND hwnd) {
    return reinterpret_cast<Wizard*>(GetWindowLongPtrW(hwnd, DWLP_USER));
}

HWND PageWindow(const Wizard& w, Page e) { return w.pages[static_cast<int>(e)]; }

// ---- Fonts and layout -------------------------------------------------------

int SystemDpi() {
    HDC hdc = GetDC(nullptr);
    int nDpi = hdc ? GetDeviceCaps(hdc, LOGPIXELSY) : 96;
    if (hdc) ReleaseDC(nullptr, hdc);
    return nDpi;
}

// The message font (its size is the person's text size) at a DPI.
LOGFONTW MessageFont(int nDpi) {
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW font = metrics.lfMessageFont;
    font.lfHeight = MulDiv(font.lfHeight ? font.lfHeight : -11, nDpi, SystemDpi());
    return font;
}

int FontHeight(HFONT hFont) {
    HDC hdc = GetDC(nullptr);
    if (!hdc) return 0;
    HGDIOBJ old = SelectObject(hdc, hFont);
    TEXTMETRICW tm = {};
    int n = GetTextMetricsW(hdc, &tm) ? tm.tmHeight : 0;
    SelectObject(hdc, old);
    ReleaseDC(nullptr, hdc);
    return n;
}

void ForEachControl(HWND parent, auto fn) {
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        fn(c);
        if (GetWindowLongW(c, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) ForEachControl(c, fn);
    }
}

// Remembers where the templates put everything, at the dialog's own font.
void RecordLayout(Wizard& w) {
    RECT rc;
    GetClientRect(w.hwnd, &rc);
    w.baseClient = {rc.right, rc.bottom};
    w.nBaseFontHeight = FontHeight(reinterpret_cast<HFONT>(SendMessageW(w.hwnd, WM_GETFONT, 0, 0)));
    ForEachControl(w.hwnd, [&](HWND c) {
        RECT r;
        GetWindowRect(c, &r);
        // A drop-down list's height is its list's: its window shows only the closed box.
        wchar_t cls[16] = {};
        GetClassNameW(c, cls, 16);
        RECT dropped;
        if (!lstrcmpiW(cls, L"ComboBox") && SendMessageW(c, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped)))
            r.bottom = r.top + (dropped.bottom - dropped.top);
        MapWindowPoints(nullptr, GetParent(c), reinterpret_cast<POINT*>(&r), 2);
        w.baseRects[c] = r;
    });
}

// The fonts for the DPI and the person's text size, and every control moved
// and sized in proportion: the layout grows with the text, and the rows that
// come and go (the memory list, the tick box) keep their places.
void Relayout(Wizard& w, const RECT* pSuggested) {
    LOGFONTW lf = MessageFont(w.nDpi);
    w.font.reset(CreateFontIndirectW(&lf));
    // The heading in a wizard's main-instruction style: half as large again.
    lf.lfHeight = lf.lfHeight * 3 / 2;
    w.heading.reset(CreateFontIndirectW(&lf));
    if (!w.font || !w.nBaseFontHeight) return;
    w.nFontHeight = std::max(FontHeight(w.font.get()), 1);
    auto scale = [&](LONG n) { return MulDiv(n, w.nFontHeight, w.nBaseFontHeight); };
    for (const auto& [c, r] : w.baseRects) {
        if (!IsWindow(c)) continue;
        SetWindowPos(c, nullptr, scale(r.left), scale(r.top), scale(r.right - r.left), scale(r.bottom - r.top),
                     SWP_NOZORDER | SWP_NOACTIVATE);
        HFONT f = GetDlgCtrlID(c) == IDC_HEADING && GetParent(c) == w.hwnd ? w.heading.get() : w.font.get();
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
    }
    RECT rc = {0, 0, scale(w.baseClient.cx), scale(w.baseClient.cy)};
    const DWORD style = static_cast<DWORD>(GetWindowLongW(w.hwnd, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(w.hwnd, GWL_EXSTYLE));
    AdjustWindowRectEx(&rc, style, FALSE, exStyle);
    RECT now;
    GetWindowRect(w.hwnd, &now);
    const POINT at = pSuggested ? POINT{pSuggested->left, pSuggested->top} : POINT{now.left, now.top};
    SetWindowPos(w.hwnd, nullptr, at.x, at.y, rc.right - rc.left, rc.bottom - rc.top, SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(w.hwnd, nullptr, TRUE);
}

// ---- Apply --------------------------------------------------------------

std::wstring WindowText(HWND h) {
    int n = GetWindowTextLengthW(h);
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    s.resize(static_cast<size_t>(GetWindowTextW(h, s.data(), n + 1)));
    return s;
}

bool IsListBox(HWND h) {
    wchar_t cls[16] = {};
    GetClassNameW(h, cls, 16);
    return lstrcmpiW(cls, L"ListBox") == 0;
}

// A list box's or drop-down list's items and choice, changed only where they differ.
void ApplyItems(HWND h, const ControlLook& c) {
    const bool bList = IsListBox(h);
    const UINT getCount = bList ? LB_GETCOUNT : CB_GETCOUNT, getLen = bList ? LB_GETTEXTLEN : CB_GETLBTEXTLEN,
               getText = bList ? LB_GETTEXT : CB_GETLBTEXT, add = bList ? LB_ADDSTRING : CB_ADDSTRING,
               reset = bList ? LB_RESETCONTENT : CB_RESETCONTENT, getSel = bList ? LB_GETCURSEL : CB_GETCURSEL,
               setSel = bList ? LB_SETCURSEL : CB_SETCURSEL;
    bool bSame = SendMessageW(h, getCount, 0, 0) == static_cast<LRESULT>(c.items.size());
    for (size_t i = 0; bSame && i < c.items.size(); ++i) {
        LRESULT n = SendMessageW(h, getLen, i, 0);
        std::wstring item(static_cast<size_t>(std::max<LRESULT>(n, 0)) + 1, L'\0');
        SendMessageW(h, getText, i, reinterpret_cast<LPARAM>(item.data()));
        item.resize(static_cast<size_t>(std::max<LRESULT>(n, 0)));
        bSame = item == c.items[i];
    }
    if (!bSame) {
        SendMessageW(h, reset, 0, 0);
        for (const std::wstring& item : c.items) SendMessageW(h, add, 0, reinterpret_cast<LPARAM>(item.c_str()));
    }
    if (SendMessageW(h, getSel, 0, 0) != c.nChosen) SendMessageW(h, setSel, static_cast<WPARAM>(c.nChosen), 0);
}

bool CanTakeFocus(const Wizard& w, HWND h) {
    return h && IsChild(w.hwnd, h) && IsWindowVisible(h) && IsWindowEnabled(h);
}

void SetControlFocus(Wizard& w, HWND h) {
    if (!h) return;
    // Through the dialog manager, so that the default button follows.
    SendMessageW(w.hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(h), TRUE);
}

}  // namespace

HWND Control(const Wizard& w, int nId) {
    if (w.bApplied) {
        if (HWND h = GetDlgItem(PageWindow(w, w.eShown), nId)) return h;
    }
    return GetDlgItem(w.hwnd, nId);
}

void Apply(Wizard& w) {
    const WindowLook look = Describe(w.page);
    const bool bNewPage = !w.bApplied || look.ePage != w.eShown;
    w.eShown = look.ePage;
    w.bApplied = true;
    for (int i = 0; i < 5; ++i) {
        const bool bShow = static_cast<Page>(i) == look.ePage;
        if (w.pages[i] && (IsWindowVisible(w.pages[i]) != FALSE) != bShow)
            ShowWindow(w.pages[i], bShow ? SW_SHOWNA : SW_HIDE);
    }
    if (look.strHeading != w.strHeading) {
        w.strHeading = look.strHeading;
        HWND h = GetDlgItem(w.hwnd, IDC_HEADING);
        SetWindowTextW(h, look.strHeading.c_str());
        Announce(h);
    }
    for (const ControlLook& c : look.controls) {
        HWND h = Control(w, c.nId);
        if (!h) continue;
        if (c.bText && WindowText(h) != c.strText) {
            SetWindowTextW(h, c.strText.c_str());
            // The job's progress and the result are read out as they change.
            if (c.nId == IDC_STATUS) Announce(h);
        }
        if (c.bItems) ApplyItems(h, c);
        if (c.nValue >= 0 && SendMessageW(h, PBM_GETPOS, 0, 0) != c.nValue)
            SendMessageW(h, PBM_SETPOS, static_cast<WPARAM>(c.nValue), 0);
        if (c.bCheckBox && (SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED) != c.bChecked)
            SendMessageW(h, BM_SETCHECK, c.bChecked ? BST_CHECKED : BST_UNCHECKED, 0);
        if ((IsWindowEnabled(h) != FALSE) != c.bEnabled) EnableWindow(h, c.bEnabled);
        if (((GetWindowLongW(h, GWL_STYLE) & WS_VISIBLE) != 0) != c.bVisible) ShowWindow(h, c.bVisible ? SW_SHOWNA : SW_HIDE);
    }
    // The main button's meaning changed: keys pressed before now do not press it.
    const ControlLook* next = FindControl(look, IDC_NEXT);
    std::wstring strMain = std::to_wstring(static_cast<int>(look.ePage)) + L"|" +
                           (next && next->bVisible && next->bEnabled ? next->strText : L"");
    if (strMain != w.strMainButton) {
        w.strMainButton = strMain;
        w.keys.nActionTime = GetTickCount();
    }
    if (LOWORD(SendMessageW(w.hwnd, DM_GETDEFID, 0, 0)) != look.nDefault)
        SendMessageW(w.hwnd, DM_SETDEFID, static_cast<WPARAM>(look.nDefault), 0);
    // The focus: on the page's control after a page change or when asked,
    // and wherever the focused control went (hidden, disabled). Only while
    // the window is active: a question or a file dialog keeps its own.
    if (GetActiveWindow() != w.hwnd) {
        if (bNewPage) w.bMoveFocus = true;
        return;
    }
    HWND hFocus = GetFocus();
    if (bNewPage || w.bMoveFocus || !CanTakeFocus(w, hFocus)) {
        HWND h = Control(w, look.nFocus);
        if (!CanTakeFocus(w, h)) h = Control(w, IDC_CLOSE);
        SetControlFocus(w, h);
        w.bMoveFocus = false;
    }
}

bool DropStaleKey(Wizard& w, const MSG& msg) {
    return IsStaleKey(w.keys, msg.message, msg.wParam, msg.lParam, msg.time);
}

namespace {

// ---- The dialogs --------------------------------------------------------------

INT_PTR CALLBACK PageProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_INITDIALOG: return FALSE;
    case WM_COMMAND:
        // The frame handles every command, whichever page's control sent it.
        SendMessageW(GetParent(hwnd), WM_COMMAND, wParam, lParam);
        return TRUE;
    case DM_GETDEFID:
        // A multiline box asks its own dialog for the default button, and to
        // move the focus on Tab: the frame's, across the pages and its buttons.
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, SendMessageW(GetParent(hwnd), DM_GETDEFID, 0, 0));
        return TRUE;
    case WM_NEXTDLGCTL:
        SendMessageW(GetParent(hwnd), WM_NEXTDLGCTL, wParam, lParam);
        return TRUE;
    case WM_CTLCOLORSTATIC: {
        // The read-only boxes read as text, not as disabled fields; every text
        // takes its colour with its background, so that a high-contrast theme
        // never draws it in the background's colour.
        const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
        const bool bBox = id == IDC_FILE_INFO || id == IDC_TARGET_INFO;
        HDC hdc = reinterpret_cast<HDC>(wParam);
        SetTextColor(hdc, GetSysColor(bBox ? COLOR_WINDOWTEXT : COLOR_BTNTEXT));
        SetBkColor(hdc, GetSysColor(bBox ? COLOR_WINDOW : COLOR_BTNFACE));
        return reinterpret_cast<INT_PTR>(GetSysColorBrush(bBox ? COLOR_WINDOW : COLOR_BTNFACE));
    }
    }
    return FALSE;
}

// The read-only boxes (descriptions, status, result) take no Enter, Tab or
// Esc: those keys are the dialog's (the default button, the next control,
// Cancel), as they are on any other control that does not edit; and the
// dialog does not select their whole text when they get the focus.
LRESULT CALLBACK ReadOnlyBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    if (msg == WM_NCDESTROY) RemoveWindowSubclass(hwnd, ReadOnlyBoxProc, 0);
    LRESULT r = DefSubclassProc(hwnd, msg, wParam, lParam);
    if (msg != WM_GETDLGCODE) return r;
    // Reached by Tab or a page change, the text is read, not selected for replacing.
    r &= ~DLGC_HASSETSEL;
    if (!lParam) return r;
    const MSG* key = reinterpret_cast<const MSG*>(lParam);
    const bool bKey = key->message == WM_KEYDOWN || key->message == WM_CHAR;
    if (bKey && (key->wParam == VK_RETURN || key->wParam == VK_TAB || key->wParam == VK_ESCAPE ||
                 key->wParam == L'\r' || key->wParam == L'\t' || key->wParam == 27))
        r &= ~(DLGC_WANTALLKEYS | DLGC_WANTMESSAGE | DLGC_WANTTAB);
    return r;
}

bool IsTextSizeChange(WPARAM wParam, LPARAM lParam) {
    if (wParam == SPI_SETNONCLIENTMETRICS || wParam == SPI_SETICONTITLELOGFONT) return true;
    const wchar_t* area = reinterpret_cast<const wchar_t*>(lParam);
    return area && lstrcmpiW(area, L"WindowMetrics") == 0;
}

INT_PTR CALLBACK FrameProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Wizard* w = From(hwnd);
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        return FALSE;  // the focus is Apply's
    }
    if (!w) return FALSE;
    switch (msg) {
    case WM_COMMAND: OnCommand(*w, LOWORD(wParam), HIWORD(wParam)); break;
    case WM_CLOSE: OnClose(*w); break;
    case WM_APP_PROGRESS:
    case WM_APP_DONE:
    case WM_APP_PROBED:
    case WM_APP_LISTED:
    case WM_APP_LOADED:
    case WM_APP_BROWSE: OnAppMessage(*w, msg, wParam); break;
    case WM_APP_REFOCUS: break;  // Apply below puts the focus where the page wants it
    case WM_APP_DEVICES: OnDeviceChange(*w, DBT_DEVNODES_CHANGED); break;
    case WM_DEVICECHANGE:
        OnDeviceChange(*w, wParam);
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, TRUE);
        return TRUE;
    case WM_TIMER:
        if (wParam != kListTimer) return FALSE;
        OnListTimer(*w);
        break;
    case WM_ACTIVATE:
        // The dialog manager puts the focus back where it was; a page that
        // changed meanwhile wants its own.
        if (LOWORD(wParam) != WA_INACTIVE && w->bMoveFocus) PostMessageW(hwnd, WM_APP_REFOCUS, 0, 0);
        return FALSE;
    case WM_DPICHANGED: {
        // Moved to a monitor of another DPI: the fonts and the layout follow.
        w->nDpi = HIWORD(wParam);
        Relayout(*w, reinterpret_cast<const RECT*>(lParam));
        return TRUE;
    }
    case WM_SETTINGCHANGE:
        if (!IsTextSizeChange(wParam, lParam)) return FALSE;
        Relayout(*w, nullptr);
        return TRUE;
    case WM_QUERYENDSESSION:
        // No shutdown or log-off in the middle of a download.
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, OnEndSession(*w, false) ? TRUE : FALSE);
        return TRUE;
    case WM_ENDSESSION:
        if (wParam) OnEndSession(*w, true);
        return TRUE;
    case WM_DESTROY:
        PostQuitMessage(0);
        return FALSE;
    default: return FALSE;
    }
    // The state after the event, shown; unless the event closed the window.
    if (IsWindow(hwnd)) Apply(*w);
    return TRUE;
}

}  // namespace

// The wizard scales its dialogs itself, for the DPI and the text size alike:
// the system's own scaling of dialogs on a DPI change (Windows 10 1703 and
// later) is turned off, where there is one, so that the two never meet.
void LayOutOurselves(HWND hwnd) {
    using SetBehavior = BOOL(WINAPI*)(HWND, int, int);
    constexpr int kDisableAll = 0x0001;  // DDC_DISABLE_ALL
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    auto set = user32 ? reinterpret_cast<SetBehavior>(
                            reinterpret_cast<void*>(GetProcAddress(user32, "SetDialogDpiChangeBehavior")))
                      : nullptr;
    if (set) set(hwnd, kDisableAll, kDisableAll);
}

bool CreateFrame(Wizard& w, HINSTANCE hInstance) {
    // The frame's own class, so that the window is known by it (a dialog's
    // class, with the dialog's extra bytes).
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefDlgProcW;
    wc.cbWndExtra = DLGWINDOWEXTRA;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(hInstance, MAKEINTRESOURCEW(1));  // the product's icon
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
    w.hwnd = CreateDialogParamW(hInstance, MAKEINTRESOURCEW(IDD_FRAME), nullptr, FrameProc,
                                reinterpret_cast<LPARAM>(&w));
    if (!w.hwnd) return false;
    // The pages go where the frame keeps room for them, before the frame's
    // buttons in the order of Tab.
    HWND area = GetDlgItem(w.hwnd, IDC_PAGE_AREA);
    RECT r;
    GetWindowRect(area, &r);
    MapWindowPoints(nullptr, w.hwnd, reinterpret_cast<POINT*>(&r), 2);
    for (int i = 0; i < 5; ++i) {
        w.pages[i] = CreateDialogParamW(hInstance, MAKEINTRESOURCEW(kPageTemplates[i]), w.hwnd, PageProc, 0);
        if (!w.pages[i]) return false;
        SetWindowPos(w.pages[i], area, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE);
    }
    // One tab stop past the longest label, so that the values line up.
    UINT nTab = 64;  // dialog units
    SendDlgItemMessageW(w.pages[0], IDC_FILE_INFO, EM_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&nTab));
    for (int i : {1, 2}) SendDlgItemMessageW(w.pages[i], IDC_TARGET_INFO, EM_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(&nTab));
    SendDlgItemMessageW(w.pages[3], IDC_PROGRESS, PBM_SETRANGE32, 0, 1000);
    for (int i : {3, 4}) MarkLiveRegion(GetDlgItem(w.pages[i], IDC_STATUS));
    for (HWND box : {GetDlgItem(w.pages[0], IDC_FILE_INFO), GetDlgItem(w.pages[1], IDC_TARGET_INFO),
                     GetDlgItem(w.pages[2], IDC_TARGET_INFO), GetDlgItem(w.pages[3], IDC_STATUS),
                     GetDlgItem(w.pages[4], IDC_STATUS)})
        SetWindowSubclass(box, ReadOnlyBoxProc, 0, 0);
    LayOutOurselves(w.hwnd);
    for (HWND page : w.pages) LayOutOurselves(page);
    w.nDpi = SystemDpi();
    RecordLayout(w);
    Relayout(w, nullptr);
    return true;
}

Outcome ShowWizardPages(HINSTANCE hInstance, const Request& request) {
    // The file dialogs and the taskbar's progress are COM objects of the shell, used from this thread.
    HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ScopeExit uninit([&] {
        if (SUCCEEDED(hrCom)) CoUninitialize();
    });
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);

    Wizard w;
    w.request = request;
    w.bNoBackupGiven = request.bNoBackup;
    w.page.bTargetGiven = request.eLink != Link::None;
    w.bAskFile = request.strFile.empty();
    if (!CreateFrame(w, hInstance)) return Outcome::Cancelled;
    Begin(w);
    ShowWindow(w.hwnd, SW_SHOWNORMAL);
    Apply(w);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (IsWindow(w.hwnd) && DropStaleKey(w, msg)) continue;
        if (IsWindow(w.hwnd) && IsDialogMessageW(w.hwnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    w.watcher.reset();
    if (w.job) w.job->Join();
    if (w.probe) w.probe->Join();
    if (w.lister) w.lister->Join();
    if (w.loader) w.loader->Join();
    // A refused file that was never replaced by a good one.
    if (!w.bAskFile && !w.page.bFileOk) return Outcome::Refused;
    return w.eExit;
}

}  // namespace quenwick
