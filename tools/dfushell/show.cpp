// dfushell show FILE [--menu|--tip]: the file in a window of its own, as a
// file browser lists it, with its context menu open (a real popup menu that
// the handler filled, its help text in the status bar as the selection moves)
// or its info tip in a real tooltip window.
#include "dfushell.h"

#include <commctrl.h>
#include <shellapi.h>

#include <cerrno>
#include <cwchar>

namespace {

// How long the menu or tip may take to appear before show gives up.
constexpr DWORD kAppearTimeoutMs = 10000;
// Timer identifiers on the main window, all handled in BrowserProc's WM_TIMER. Appear fires after
// kAppearTimeoutMs and marks a timeout. Close fires closeAfterMs after the menu or tip is
// reported. TipShown polls until the tooltip is visible.
constexpr UINT_PTR kTimerAppear = 1;
constexpr UINT_PTR kTimerClose = 2;
constexpr UINT_PTR kTimerTipShown = 3;
// Client area size; RunShow grows it with AdjustWindowRect to the outer frame, so the list and
// status bar share exactly 600 by 330 pixels.
constexpr int kClientWidth = 600;
constexpr int kClientHeight = 330;

// Reported both when CreateWindowExW fails and when the window exists but is not visible after
// ShowWindow.
const wchar_t kNoDisplay[] =
    L"no window could be opened: there is no display to show it on. Run it where there is one, or under "
    L"xvfb-run as ./run pictures does.";

enum class ShowWhat { Menu, Tip };

// Filled by ParseOptions from the words after FILE; RunShow rejects a select at or past the menu's
// item count.
struct ShowOptions {
    ShowWhat what = ShowWhat::Menu;
    int select = -1;       // menu item to move the selection to; -1: none
    DWORD closeAfterMs = 0;  // 0: until the user dismisses it
};

// The X window behind a window, for a capture with xwd -id; 0 off Wine's X11 driver.
unsigned long long X11Window(HWND hwnd) {
    return reinterpret_cast<UINT_PTR>(GetPropW(hwnd, L"__wine_x11_whole_window"));
}

// Writes one line "role handle x11window", both in hex, for example "menu 0x... 0x0" when the
// window has no X window; 96 characters hold a short role and two 16-digit numbers.
void PrintShown(const wchar_t* role, HWND hwnd) {
    wchar_t line[96];
    swprintf(line, 96, L"%ls 0x%llX 0x%llX\n", role,
             static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(hwnd)), X11Window(hwnd));
    PrintUtf8(stdout, line);
}

// The items as the popup window on the screen holds them, asked of the window
// itself: "item", position, identifier, text.
void PrintItems(HWND hwndMenu) {
    // The popup window is asked for its own menu; if it answers 0, the count is 0 and nothing is
    // printed.
    const auto menu = reinterpret_cast<HMENU>(SendMessageW(hwndMenu, MN_GETHMENU, 0, 0));
    for (int pos = 0, n = menu ? GetMenuItemCount(menu) : 0; pos < n; ++pos) {
        UINT id = 0;
        std::wstring text;
        // Items for which MenuItemAt returns false are skipped, so the printed positions can jump.
        if (!MenuItemAt(menu, pos, id, text)) continue;
        const std::wstring line = L"item\t" + std::to_wstring(pos) + L"\t" + std::to_wstring(id) + L"\t" + text + L"\n";
        PrintUtf8(stdout, line.c_str());
    }
}

// One instance lives on RunShow's stack for the whole run; its address goes in as the create
// parameter, and BrowserProc keeps it in GWLP_USERDATA.
struct BrowserState {
    ShowOptions options;
    std::wstring path;
    ComPtr<IContextMenu> handler;  // --menu
    UniqueHMenu menu;
    std::wstring tip;  // --tip
    HWND hwndList = nullptr;
    HWND hwndStatus = nullptr;
    HWND hwndTip = nullptr;
    bool shown = false;     // the menu or tip is up and reported
    bool selecting = false;  // keys to move the selection are on their way
    bool timedOut = false;
    // Command id that TrackPopupMenuEx returned, 0 when the menu was dismissed or ended; RunShow
    // invokes it only if it is at least MenuRequest().first.
    UINT chosen = 0;
    // Status text with no menu item selected; WM_MENUSELECT restores it when the menu closes.
    std::wstring idleText;
};

void SetStatus(BrowserState& s, const std::wstring& text) {
    // The status bar has a single part, so part 0 is all of it.
    SendMessageW(s.hwndStatus, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Where the pointer would rest on the file's name, in screen coordinates.
POINT FileLabelPoint(const BrowserState& s, int dx, int dy) {
    RECT label = {};
    // LVM_GETITEMRECT takes the part to measure in left and the item index in wParam: here item
    // 0's label, in list client coordinates.
    label.left = LVIR_LABEL;
    SendMessageW(s.hwndList, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&label));
    // ShowMenu uses (60, 12) and ShowTip (40, 24), so the tip sits lower, as if below the resting
    // pointer.
    POINT pt = {label.left + dx, label.top + dy};
    ClientToScreen(s.hwndList, &pt);
    return pt;
}

void AddFileRow(BrowserState& s) {
    const wchar_t* columns[] = {L"Name", L"Size", L"Type"};
    const int widths[] = {300, 110, 170};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNW col = {};
        // LVCFMT_RIGHT is set for every column but only counts where LVCF_FMT is in the mask, so
        // only Size is right-aligned.
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM | (i == 1 ? LVCF_FMT : 0);
        col.fmt = LVCFMT_RIGHT;
        col.pszText = const_cast<wchar_t*>(columns[i]);
        col.cx = widths[i];
        col.iSubItem = i;
        SendMessageW(s.hwndList, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&col));
    }
    SHFILEINFOW info = {};
    // With SHGFI_SYSICONINDEX the call returns the system image list and fills info.iIcon and
    // info.szTypeName for the file.
    const auto images = reinterpret_cast<HIMAGELIST>(SHGetFileInfoW(
        s.path.c_str(), 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_TYPENAME));
    // The system image list is shared: the list view (LVS_SHAREIMAGELISTS) leaves it alone.
    if (images) SendMessageW(s.hwndList, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));

    // The name is the text after the last backslash, or the whole path when there is none.
    const size_t slash = s.path.find_last_of(L'\\');
    std::wstring name = slash == std::wstring::npos ? s.path : s.path.substr(slash + 1);
    LVITEMW item = {};
    item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_STATE;
    item.pszText = name.data();
    item.iImage = info.iIcon;
    // Selected and focused, like a file that was right-clicked; LVS_SHOWSELALWAYS keeps the
    // highlight while the menu has the focus.
    item.state = item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(s.hwndList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));

    WIN32_FILE_ATTRIBUTE_DATA data = {};
    // If the call fails, data stays zeroed and the size column reads "0 KB".
    GetFileAttributesExW(s.path.c_str(), GetFileExInfoStandard, &data);
    const ULONGLONG bytes = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // Rounded up to whole kilobytes: 0 bytes gives 0 KB, 1 and 1024 give 1 KB, 1025 gives 2 KB.
    std::wstring size = std::to_wstring((bytes + 1023) / 1024) + L" KB";
    // Cleared so that only iSubItem and pszText are set; wParam 0 names item 0.
    item = {};
    item.iSubItem = 1;
    item.pszText = size.data();
    SendMessageW(s.hwndList, LVM_SETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&item));
    // Without a name for the file type, a file browser names it by its extension.
    std::wstring type = info.szTypeName;
    const size_t dot = name.find_last_of(L'.');
    // For example "notes.abc" with no type name becomes "ABC File"; a name with no dot keeps an
    // empty type.
    if (type.empty() && dot != std::wstring::npos) {
        type = name.substr(dot + 1);
        CharUpperW(type.data());
        type += L" File";
    }
    item.iSubItem = 2;
    item.pszText = type.data();
    SendMessageW(s.hwndList, LVM_SETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&item));
}

void ShowMenu(HWND hwnd, BrowserState& s) {
    const POINT pt = FileLabelPoint(s, 60, 12);
    // Put in the foreground first, so the popup menu takes the keyboard and the posted arrow keys.
    SetForegroundWindow(hwnd);
    const UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LEFTALIGN | TPM_TOPALIGN;
    // With TPM_RETURNCMD the call runs the menu's own modal loop and returns the chosen id, or 0,
    // without sending WM_COMMAND; meanwhile BrowserProc receives WM_ENTERIDLE, WM_MENUSELECT and
    // WM_TIMER.
    s.chosen = static_cast<UINT>(TrackPopupMenuEx(s.menu.get(), flags, pt.x, pt.y, hwnd, nullptr));
    // However the menu ended (a choice, a dismissal or EndMenu from a timer), closing the window
    // ends RunShow's message loop.
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

void ShowTip(BrowserState& s) {
    // Owned by the main window and topmost, so it draws above the list.
    s.hwndTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, GetParent(s.hwndList),
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!s.hwndTip) return;
    TTTOOLINFOW tool = {};
    tool.cbSize = sizeof tool;
    // A tracking tool with absolute coordinates appears at TTM_TRACKPOSITION as soon as it is
    // activated, without waiting for the mouse to hover.
    tool.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    tool.hwnd = GetParent(s.hwndList);
    tool.lpszText = s.tip.data();
    SendMessageW(s.hwndTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    // A width limit makes the control break lines at the tip's line feeds.
    SendMessageW(s.hwndTip, TTM_SETMAXTIPWIDTH, 0, 560);
    const POINT pt = FileLabelPoint(s, 40, 24);
    // MAKELPARAM packs the screen x and y into 16 bits each.
    SendMessageW(s.hwndTip, TTM_TRACKPOSITION, 0, MAKELPARAM(pt.x, pt.y));
    SendMessageW(s.hwndTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
}

// The tip's columns are tab-separated: the control draws and measures without
// expanding tabs, so it is told to expand them and sized for the expanded text.
void FitTipToText(const BrowserState& s) {
    // DT_CALCRECT on an empty rectangle widens it to the longest line and, without DT_SINGLELINE,
    // lengthens it to hold every line.
    RECT text = {0, 0, 0, 0};
    {
        const HDC dc = GetDC(s.hwndTip);
        ScopeExit release([&] { ReleaseDC(s.hwndTip, dc); });
        // Measured in the tip's own font so the size matches the drawing; the two ScopeExits run
        // in reverse order, restoring the old font before the DC is released.
        const HGDIOBJ font = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(s.hwndTip, WM_GETFONT, 0, 0)));
        ScopeExit restore([&] { SelectObject(dc, font); });
        DrawTextW(dc, s.tip.c_str(), -1, &text, DT_CALCRECT | DT_EXPANDTABS | DT_NOPREFIX | DT_EXTERNALLEADING);
    }
    // With TRUE, TTM_ADJUSTRECT turns a text rectangle into the window rectangle; a zero result
    // means it was not done.
    if (!SendMessageW(s.hwndTip, TTM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&text))) {
        // Wine's control does not answer TTM_ADJUSTRECT: add its margins, the
        // padding it draws with (5 and 2 pixels) and its frame by hand.
        RECT margin = {};
        SendMessageW(s.hwndTip, TTM_GETMARGIN, 0, reinterpret_cast<LPARAM>(&margin));
        // With zero margins the width grows by 10 and the height by 4 (5 pixels each side, 2 above
        // and below), then AdjustWindowRectEx adds the frame.
        text.right += 10 + margin.left + margin.right;
        text.bottom += 4 + margin.top + margin.bottom;
        AdjustWindowRectEx(&text, static_cast<DWORD>(GetWindowLongW(s.hwndTip, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongW(s.hwndTip, GWL_EXSTYLE)));
    }
    // Only the size changes; the position stays where TTM_TRACKPOSITION put it.
    SetWindowPos(s.hwndTip, nullptr, 0, 0, text.right - text.left, text.bottom - text.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Repainted at once so the tip shows the fitted text before its lines are printed.
    InvalidateRect(s.hwndTip, nullptr, TRUE);
    UpdateWindow(s.hwndTip);
}

LRESULT CALLBACK BrowserProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Null until WM_NCCREATE stores it, so messages that arrive earlier are passed on by the null
    // checks.
    auto* s = reinterpret_cast<BrowserState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_NCCREATE:
        // lpCreateParams is RunShow's BrowserState; break rather than return so DefWindowProcW
        // still handles WM_NCCREATE and creation goes on.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
        break;
    case WM_SIZE:
        if (s && s->hwndStatus) {
            // The status bar places itself along the parent's bottom on WM_SIZE; the list gets the
            // rest: with a 330-pixel client and a 22-pixel bar, the list is 308 high.
            SendMessageW(s->hwndStatus, WM_SIZE, 0, 0);
            RECT status = {};
            GetWindowRect(s->hwndStatus, &status);
            MoveWindow(s->hwndList, 0, 0, LOWORD(lParam), HIWORD(lParam) - (status.bottom - status.top), TRUE);
        }
        return 0;
    case WM_MENUSELECT:
        // As a file browser does: the help text of the item under the selection in the status bar.
        if (s && s->handler) {
            const UINT id = LOWORD(wParam);
            wchar_t help[1024] = {};
            // A high word of 0xFFFF with no menu handle means the menu has closed.
            if (HIWORD(wParam) == 0xFFFF && !lParam) {
                SetStatus(*s, s->idleText);
            } else if (id >= MenuRequest().first &&
                       SUCCEEDED(s->handler->GetCommandString(id - MenuRequest().first, GCS_HELPTEXTW, nullptr,
                                                              reinterpret_cast<CHAR*>(help), 1024))) {
                SetStatus(*s, help);
            } else {
                // Ids below the first handler id, such as separators and submenus, leave the
                // status bar empty.
                SetStatus(*s, L"");
            }
        }
        return 0;
    case WM_ENTERIDLE:
        // The menu is up and has drawn; lParam is its window.
        if (s && wParam == MSGF_MENU && !s->shown) {
            const HWND hwndMenu = reinterpret_cast<HWND>(lParam);
            if (s->options.select >= 0 && !s->selecting) {
                s->selecting = true;
                // With nothing selected, the first down arrow selects item 0, so --select 2 posts
                // three presses; the report waits for the idle that follows them.
                for (int i = 0; i <= s->options.select; ++i) PostMessageW(hwndMenu, WM_KEYDOWN, VK_DOWN, 0);
                return 0;
            }
            s->shown = true;
            // Once reported, the appear timeout no longer applies.
            KillTimer(hwnd, kTimerAppear);
            PrintShown(L"window", hwnd);
            PrintShown(L"menu", hwndMenu);
            PrintItems(hwndMenu);
            if (s->options.closeAfterMs) SetTimer(hwnd, kTimerClose, s->options.closeAfterMs, nullptr);
        }
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // Tab expansion is added before the tip paints, so its columns line up as FitTipToText
        // measured them.
        if (s && header->hwndFrom == s->hwndTip && header->code == NM_CUSTOMDRAW) {
            auto* draw = reinterpret_cast<NMTTCUSTOMDRAW*>(lParam);
            if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) draw->uDrawFlags |= DT_EXPANDTABS;
            return CDRF_DODEFAULT;
        }
        break;
    }
    case WM_TIMER:
        if (!s) break;
        if (wParam == kTimerTipShown) {
            // The tip is up once the control has shown itself.
            if (!s->hwndTip || !IsWindowVisible(s->hwndTip)) return 0;
            KillTimer(hwnd, kTimerTipShown);
            KillTimer(hwnd, kTimerAppear);
            s->shown = true;
            FitTipToText(*s);
            PrintShown(L"window", hwnd);
            PrintShown(L"tip", s->hwndTip);
            if (s->options.closeAfterMs) SetTimer(hwnd, kTimerClose, s->options.closeAfterMs, nullptr);
            return 0;
        }
        // Both the Appear and Close timers reach here. EndMenu makes TrackPopupMenuEx return 0 and
        // ShowMenu posts WM_CLOSE; a tip closes directly.
        if (wParam == kTimerAppear) s->timedOut = true;
        KillTimer(hwnd, wParam);
        if (s->options.what == ShowWhat::Menu) EndMenu();
        else PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_KEYDOWN:
        // Escape only matters in tip mode; the popup menu handles its own keys.
        if (wParam == VK_ESCAPE) PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        // Ends the GetMessageW loop in RunShow.
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// argv[0] is FILE, so options start at 1. --menu and --tip stand alone, and every other option
// takes the next word as a number; a later option overrides an earlier one.
bool ParseOptions(int argc, wchar_t** argv, ShowOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const wchar_t* option = argv[i];
        if (lstrcmpW(option, L"--menu") == 0) {
            options.what = ShowWhat::Menu;
            continue;
        }
        if (lstrcmpW(option, L"--tip") == 0) {
            options.what = ShowWhat::Tip;
            continue;
        }
        // An option with no word after it is a usage error.
        if (i + 1 >= argc) return false;
        wchar_t* end = nullptr;
        errno = 0;
        const unsigned long value = wcstoul(argv[++i], &end, 10);
        // The number is rejected if it is empty, starts with '-', has trailing characters,
        // overflows or exceeds 3600.
        if (errno || *end || !*argv[i] || *argv[i] == L'-' || value > 3600) return false;
        // An unknown option fails here, after its number has been checked.
        if (lstrcmpW(option, L"--select") == 0) options.select = static_cast<int>(value);
        else if (lstrcmpW(option, L"--close-after") == 0) options.closeAfterMs = value * 1000 + (value ? 0 : 1);
        else return false;
    }
    return true;
}

int RunShow(int argc, wchar_t** argv) {
    ShowOptions options;
    // FILE is required; bad options print the usage.
    if (argc < 1 || !ParseOptions(argc, argv, options)) return ReportUsage(L"show");
    BrowserState s;
    s.options = options;
    s.path = FullPath(argv[0]);

    // The handler first: what it refuses needs no window.
    std::wstring why;
    // The menu or tip is fetched before any window opens, so a refusal is reported without one.
    if (options.what == ShowWhat::Menu) {
        s.menu.reset(CreatePopupMenu());
        HRESULT hrQuery = E_FAIL;
        HRESULT hr = BuildMenu(s.path, MenuRequest(), s.handler, s.menu.get(), hrQuery, why);
        if (FAILED(hr)) return ReportFailure(hr, why);
        if (FAILED(hrQuery)) return ReportFailure(hrQuery, L"QueryContextMenu failed: " + SystemText(hrQuery) + L".");
        // An empty menu is reported with the reason ExplainEmptyMenu gives.
        if (GetMenuItemCount(s.menu.get()) <= 0) {
            const MenuRequest request;
            return ReportFailure(hrQuery, ReasonSentence(L"no menu to show for", s.path,
                                                         ExplainEmptyMenu(s.path, request.first, request.flags)));
        }
        // Positions start at 0: with 4 items, --select 4 is a usage error.
        if (options.select >= GetMenuItemCount(s.menu.get())) return ReportUsage(L"show");
    } else {
        UniqueCoTaskString tip;
        HRESULT hr = FetchInfoTip(s.path, tip, why);
        if (FAILED(hr)) return ReportFailure(hr, why);
        s.tip = tip.get();
    }

    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = BrowserProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"DfuShellBrowser";
    RegisterClassW(&wc);

    // Titled with the folder's name, as a file browser titles its window.
    std::wstring folder = s.path.substr(0, s.path.find_last_of(L'\\'));
    folder = folder.substr(folder.find_last_of(L'\\') + 1);
    RECT frame = {0, 0, kClientWidth, kClientHeight};
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    AdjustWindowRect(&frame, style, FALSE);
    // &s reaches WM_NCCREATE as lpCreateParams.
    const HWND hwnd = CreateWindowExW(0, wc.lpszClassName, folder.c_str(), style, 40, 40, frame.right - frame.left,
                                      frame.bottom - frame.top, nullptr, nullptr, instance, &s);
    if (!hwnd) {
        const DWORD err = GetLastError();
        // With no error code, E_FAIL stands for the failure.
        return ReportFailure(err ? HRESULT_FROM_WIN32(err) : E_FAIL, kNoDisplay);
    }
    s.hwndStatus = CreateWindowExW(0, STATUSCLASSNAMEW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, hwnd, nullptr,
                                   instance, nullptr);
    const DWORD listStyle = WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS;
    s.hwndList = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, nullptr, listStyle, 0, 0, 0, 0, hwnd, nullptr,
                                 instance, nullptr);
    AddFileRow(s);
    s.idleText = L"1 item selected";
    SetStatus(s, s.idleText);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
    // With no display the window can be created yet never become visible.
    if (!IsWindowVisible(hwnd)) {
        DestroyWindow(hwnd);
        return ReportFailure(E_FAIL, kNoDisplay);
    }
    // Started before the menu opens, so a menu that never reaches WM_ENTERIDLE still ends with a
    // timeout.
    SetTimer(hwnd, kTimerAppear, kAppearTimeoutMs, nullptr);

    if (options.what == ShowWhat::Menu) {
        // Returns only after the menu has closed; the loop below then runs until the posted
        // WM_CLOSE destroys the window.
        ShowMenu(hwnd, s);
    } else {
        ShowTip(s);
        SetTimer(hwnd, kTimerTipShown, 50, nullptr);
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // A timeout counts only if nothing was reported; the Close timer never sets timedOut.
    if (s.timedOut && !s.shown) {
        return ReportFailure(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                             std::wstring(L"the ") + (options.what == ShowWhat::Menu ? L"menu" : L"tip") +
                                 L" did not appear within 10 seconds. Check the display.");
    }

    // A command chosen from the menu runs as the shell runs it.
    if (s.chosen >= MenuRequest().first) {
        // Created before InvokeCommand; WaitUntilEnded(30000) then waits up to 30 seconds.
        StartedPrograms started;
        CMINVOKECOMMANDINFO ici = {};
        ici.cbSize = sizeof ici;
        // The command offset, not the menu id, is passed as a resource-style verb, as
        // IContextMenu::InvokeCommand takes it.
        ici.lpVerb = MAKEINTRESOURCEA(s.chosen - MenuRequest().first);
        ici.nShow = SW_SHOWNORMAL;
        const HRESULT hr = s.handler->InvokeCommand(&ici);
        PrintUtf8(stdout, (L"invoked " + HResultText(hr) + L"\n").c_str());
        started.WaitUntilEnded(30000);
        // The "invoked" line and the wait come first; only then is a failure reported.
        if (FAILED(hr)) return ReportFailure(hr, L"InvokeCommand failed: " + SystemText(static_cast<DWORD>(hr)) + L".");
    }
    return 0;
}

}  // namespace

// Registers the show command with its usage line, its help text and RunShow.
DFUSHELL_COMMAND(show, L"show FILE [--menu|--tip] [--select N] [--close-after SECONDS]",
                 L"open a window that lists the file, with its context menu open (a real popup menu; the help "
                 L"text of the selected item in the status bar; --select N moves the selection to item N) or "
                 L"with its info tip in a tooltip; once they are up, print 'window' and 'menu' or 'tip' lines (window "
                 L"handle, X11 window) and for the menu one 'item' line per item that its window holds (position, "
                 L"identifier, text); close after SECONDS, else when dismissed",
                 RunShow);
