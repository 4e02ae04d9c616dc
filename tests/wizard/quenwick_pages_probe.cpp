// Drives Quenwick.exe's pages from outside, as a person would, and prints what
// the real windows show:
//   quenwick_pages_probe WIZARD [ARGS...] -- STEP...
//   quenwick_pages_probe --attach -- STEP...   (a wizard another program started)
// Steps, each waiting (bounded) for what it needs:
//   page=HEADING      the page with that heading; prints "page: HEADING" and
//                     every visible control's text as "  ID: TEXT" (a list
//                     box's items as "  ID item: TEXT")
//   text=ID:PREFIX    control ID's text starts with PREFIX; prints "text ID: TEXT"
//   enabled=ID        control ID is enabled
//   select=PREFIX     chooses the list box item that starts with PREFIX
//   pick=PREFIX       chooses the drop-down list's item that starts with
//                     PREFIX (CBN_SELCHANGE, as the mouse does)
//   item=PREFIX       an item that starts with PREFIX is in the list box;
//                     prints "item: TEXT"
//   noitem=PREFIX     no item starts with PREFIX; prints "noitem: PREFIX"
//   click=ID          presses button ID (a keyboard-less click: BN_CLICKED)
//   tick=ID           clicks check box ID as the mouse does (its check changes)
//   key=VK            presses a key on the focused control (hex virtual key)
//   close             closes the window as its caption's X does
//   ask=yes|no        a question comes; prints "asked: TEXT", answers it
//                     ("Stop the download" or "Keep downloading")
//   noask             no question box comes within a second; prints "asked: none"
//   open=PATH         the open dialog comes; the file name typed, Open pressed
//   save=PATH         the save dialog comes; the file name typed, Save pressed;
//                     a question whether to replace the file is answered yes
//                     and printed ("asked: TEXT")
//   gone              the window has gone
//   pause=MS          waits MS milliseconds (while a picture is taken)
// Keys through the X server, as a keyboard types them (xdotool, into the
// wizard's active window, 60 ms apart):
//   xkey=K1,K2...     presses the keys (xdotool's names: Return, Tab,
//                     shift+Tab, Escape, alt+n)
//   focus=ID          the focus is on control ID; prints "focus: ID"
//   inside=ID         control ID is shown and wholly inside its page and the
//                     window (not cut off, not under another row); prints "inside: ID"
//   tabcycle          presses Tab until the focus is back where it started;
//                     prints "tabbed: ID ID ..." and "unreached: ..." (every
//                     control shown, on and with a tab stop that Tab did not
//                     reach; "none")
// Then prints "exit: CODE" (the wizard's exit code). A step that times out
// prints "timeout: STEP" and the rest are skipped.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/own.h"
#include "base/text.h"
#include "common/run_program.h"
#include "common/wait.h"
#include "common/wizard_controls.h"

namespace {

constexpr wchar_t kTitle[] = L"Marivex Device Firmware Upgrade Wizard";
constexpr int IDC_HEADING = 110;

std::wstring Text(HWND w) { return WindowTextOf(w); }

void Print(const std::wstring& s) {
    std::wstring line;
    for (wchar_t c : s) {
        if (c == L'\r') continue;
        line += c == L'\n' ? std::wstring(L"\\n") : std::wstring(1, c);
    }
    printf("%s\n", Utf8(line).c_str());
    fflush(stdout);
}

bool IsListBox(HWND c) {
    wchar_t cls[32] = {};
    GetClassNameW(c, cls, 32);
    return lstrcmpiW(cls, L"ListBox") == 0;
}

// The visible list box's items.
std::vector<std::wstring> ListItems(HWND w, HWND* pList = nullptr) {
    std::vector<HWND> all;
    Descendants(w, all);
    HWND list = nullptr;
    for (HWND c : all)
        if (IsListBox(c) && IsWindowVisible(c)) list = c;
    if (pList) *pList = list;
    std::vector<std::wstring> items;
    const LRESULT n = list ? SendMessageW(list, LB_GETCOUNT, 0, 0) : 0;
    for (LRESULT k = 0; k < n; ++k) {
        wchar_t item[512] = {};
        if (SendMessageW(list, LB_GETTEXTLEN, k, 0) < 512) SendMessageW(list, LB_GETTEXT, k, reinterpret_cast<LPARAM>(item));
        items.push_back(item);
    }
    return items;
}

// The first of them that starts with PREFIX; -1 for none.
int ItemStarting(const std::vector<std::wstring>& items, const std::wstring& prefix) {
    for (size_t k = 0; k < items.size(); ++k)
        if (items[k].rfind(prefix, 0) == 0) return static_cast<int>(k);
    return -1;
}

void Dump(HWND w) {
    std::vector<HWND> all;
    Descendants(w, all);
    for (HWND c : all) {
        if (!IsWindowVisible(c) || IsPageDialog(c)) continue;
        int id = GetDlgCtrlID(c);
        if (id == IDC_HEADING || id == 0xFFFF) continue;
        if (IsListBox(c)) {
            LRESULT n = SendMessageW(c, LB_GETCOUNT, 0, 0);
            for (LRESULT i = 0; i < n; ++i) {
                wchar_t item[512] = {};
                if (SendMessageW(c, LB_GETTEXTLEN, i, 0) < 512) SendMessageW(c, LB_GETTEXT, i, reinterpret_cast<LPARAM>(item));
                Print(L"  " + std::to_wstring(id) + L" item: " + item);
            }
            continue;
        }
        Print(L"  " + std::to_wstring(id) + (IsWindowEnabled(c) ? L": " : L" (disabled): ") + Text(c));
    }
}

HWND FindBox(HWND owner, const wchar_t* pszTitle) {
    HWND found = nullptr;
    struct Args { HWND owner; const wchar_t* title; HWND* out; } args = {owner, pszTitle, &found};
    EnumWindows(
        [](HWND h, LPARAM l) -> BOOL {
            auto* a = reinterpret_cast<Args*>(l);
            wchar_t cls[16] = {};
            GetClassNameW(h, cls, 16);
            if (lstrcmpW(cls, L"#32770") || !IsWindowVisible(h)) return TRUE;
            if (a->title && Text(h) != a->title) return TRUE;
            // Only the wizard's own boxes: another test on the same display
            // may show a box with the same title (the handler's warning).
            DWORD nBox = 0, nOwner = 0;
            GetWindowThreadProcessId(h, &nBox);
            GetWindowThreadProcessId(a->owner, &nOwner);
            if (nBox != nOwner) return TRUE;
            *a->out = h;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&args));
    return found;
}

// A box the given window owns (a file dialog's question), if one shows.
HWND FindOwnedBox(HWND owner) {
    struct Args { HWND owner; HWND found; } args = {owner, nullptr};
    EnumWindows(
        [](HWND h, LPARAM l) -> BOOL {
            auto* a = reinterpret_cast<Args*>(l);
            wchar_t cls[16] = {};
            GetClassNameW(h, cls, 16);
            if (lstrcmpW(cls, L"#32770") || !IsWindowVisible(h) || GetWindow(h, GW_OWNER) != a->owner) return TRUE;
            a->found = h;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&args));
    return args.found;
}

// The wizard's open or save dialog: the file name typed and the dialog's OK
// pressed; a question it asks then (replace the file?) answered yes.
bool FillFileDialog(HWND w, const wchar_t* pszTitle, const std::wstring& path) {
    HWND box = nullptr;
    if (!WaitFor([&] { return (box = FindBox(w, pszTitle)) != nullptr; }, 20000)) return false;
    Sleep(300);
    // The file name box: an edit (edt1) or a combo box's edit (cmb13).
    HWND name = GetDlgItem(box, 0x480);
    if (!name) name = GetDlgItem(box, 0x47C);
    if (!name) return false;
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    HWND question = nullptr;
    bool gone = WaitFor([&] { return !IsWindow(box) || (question = FindOwnedBox(box)) != nullptr; }, 10000);
    if (gone && question) {
        HWND label = GetDlgItem(question, 0xFFFF);
        Print(L"asked: " + (label ? Text(label) : Text(question)));
        PostMessageW(question, WM_COMMAND, IDYES, 0);
        gone = WaitFor([&] { return !IsWindow(box); }, 10000);
    }
    return gone;
}

// The wizard's thread's focus and active window.
GUITHREADINFO GuiOf(HWND w) {
    GUITHREADINFO gui = {sizeof gui};
    GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &gui);
    return gui;
}

int FocusId(HWND w) {
    HWND f = GuiOf(w).hwndFocus;
    return f && IsChild(w, f) ? GetDlgCtrlID(f) : 0;
}

// Keys typed into the wizard's active window (its own or a question's) by
// xdotool on the X side: the probe leaves the request in the folder named by
// QUENWICK_XKEY_DIR ("XID KEYS..." in request.txt) and waits for done.txt,
// which the test script's helper writes once xdotool has typed them.
bool TypeKeys(HWND w, const std::wstring& keys) {
    HWND active = GuiOf(w).hwndActive;
    if (!active) active = w;
    // Wine keeps the X window of each top-level window in this property.
    auto xid = reinterpret_cast<ULONG_PTR>(GetPropW(active, L"__wine_x11_whole_window"));
    wchar_t szDir[MAX_PATH] = {};
    if (!xid || !GetEnvironmentVariableW(L"QUENWICK_XKEY_DIR", szDir, MAX_PATH)) {
        Print(L"no X window, or no QUENWICK_XKEY_DIR");
        return false;
    }
    const std::wstring dir = szDir, request = dir + L"\\request.txt", done = dir + L"\\done.txt";
    std::string line = std::to_string(xid) + " ";
    for (wchar_t c : keys) line += c == L',' ? ' ' : static_cast<char>(c);
    line += "\n";
    DeleteFileW(done.c_str());
    {
        const std::wstring part = dir + L"\\request.tmp";
        UniqueHandle f(CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD n = 0;
        if (!f || !WriteFile(f.get(), line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) return false;
        f.reset();
        if (!MoveFileExW(part.c_str(), request.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
    }
    return WaitFor([&] { return GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES; }, 15000);
}

// Presses Tab until the focus comes back; the controls it reached, and
// those shown, on and with a tab stop that it did not.
bool TabCycle(HWND w) {
    const int start = FocusId(w);
    std::vector<int> seen;
    std::wstring line = L"tabbed:";
    for (int i = 0; i < 30; ++i) {
        const int before = FocusId(w);
        if (!TypeKeys(w, L"Tab")) return false;
        WaitFor([&] { return FocusId(w) != before; }, 2000);
        const int now = FocusId(w);
        line += L" " + std::to_wstring(now);
        seen.push_back(now);
        if (now == start) break;
    }
    Print(line);
    std::vector<HWND> all;
    Descendants(w, all);
    std::wstring missing;
    for (HWND c : all) {
        const LONG style = GetWindowLongW(c, GWL_STYLE);
        if (IsPageDialog(c) || !IsWindowVisible(c) || !IsWindowEnabled(c) || !(style & WS_TABSTOP)) continue;
        const int id = GetDlgCtrlID(c);
        bool bSeen = false;
        for (int n : seen) bSeen = bSeen || n == id;
        if (!bSeen) missing += L" " + std::to_wstring(id);
    }
    Print(L"unreached:" + (missing.empty() ? std::wstring(L" none") : missing));
    return !seen.empty() && seen.back() == start;
}

// Control ID shown, and its rectangle within its page's, the window's client
// area, and clear of the other controls shown on its page.
bool Inside(HWND w, int nId) {
    HWND c = WizardControl(w, nId);
    if (!c || !IsWindowVisible(c)) return false;
    RECT rc, page, client, overlap;
    GetWindowRect(c, &rc);
    GetWindowRect(GetParent(c), &page);
    GetClientRect(w, &client);
    MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&client), 2);
    auto within = [](const RECT& in, const RECT& out) {
        return in.left >= out.left && in.top >= out.top && in.right <= out.right && in.bottom <= out.bottom;
    };
    if (!within(rc, page) || !within(rc, client)) return false;
    for (HWND o = GetWindow(GetParent(c), GW_CHILD); o; o = GetWindow(o, GW_HWNDNEXT)) {
        if (o == c || !IsWindowVisible(o)) continue;
        RECT r;
        GetWindowRect(o, &r);
        if (IntersectRect(&overlap, &rc, &r)) return false;
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::wstring cmd = L"\"" + std::wstring(argv[1]) + L"\"";
    int i = 2;
    for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) cmd += L" \"" + std::wstring(argv[i]) + L"\"";
    std::vector<std::wstring> steps(argv + (i < argc ? i + 1 : argc), argv + argc);
    const bool bAttach = std::wstring(argv[1]) == L"--attach";
    UniqueHandle process;
    if (!bAttach) {
        process = StartProgram(cmd, argv[1]);
        if (!process) return 3;
    }
    // The wizard this probe started, not another test's on the same display.
    const DWORD nPid = process ? GetProcessId(process.get()) : 0;
    HWND w = nullptr;
    if (!WaitFor([&] { return (w = FindWindowOf(nPid, L"QuenwickWizard", kTitle)) != nullptr; }, 60000)) {
        printf("no window\n");
        if (process) TerminateProcess(process.get(), 99);
        return 4;
    }
    if (bAttach) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        process.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid));
        if (!process) return 5;
    }
    for (const std::wstring& step : steps) {
        size_t eq = step.find(L'=');
        std::wstring verb = step.substr(0, eq), arg = eq == std::wstring::npos ? L"" : step.substr(eq + 1);
        bool ok = true;
        if (verb == L"page") {
            ok = WaitFor([&] { return Text(WizardControl(w, IDC_HEADING)) == arg; }, 60000);
            if (ok) {
                Sleep(200);  // the page's texts are set right after its heading
                Print(L"page: " + arg);
                Dump(w);
            }
        } else if (verb == L"text") {
            int id = _wtoi(arg.c_str());
            std::wstring prefix = arg.substr(arg.find(L':') + 1);
            ok = WaitFor([&] { return Text(WizardControl(w, id)).rfind(prefix, 0) == 0; }, 60000);
            if (ok) Print(L"text " + std::to_wstring(id) + L": " + Text(WizardControl(w, id)));
        } else if (verb == L"enabled") {
            ok = WaitFor([&] { return IsWindowEnabled(WizardControl(w, _wtoi(arg.c_str()))) != FALSE; }, 30000);
        } else if (verb == L"select") {
            HWND list = nullptr;
            int found = -1;
            ok = WaitFor([&] { return (found = ItemStarting(ListItems(w, &list), arg)) >= 0; }, 10000);
            if (ok) {
                SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(found), 0);
                PostMessageW(w, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(list), LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
            }
        } else if (verb == L"pick") {
            std::vector<HWND> all;
            Descendants(w, all);
            HWND combo = nullptr;
            for (HWND c : all) {
                wchar_t cls[32] = {};
                GetClassNameW(c, cls, 32);
                if (lstrcmpiW(cls, L"ComboBox") == 0 && IsWindowVisible(c) && IsWindowEnabled(c)) combo = c;
            }
            LRESULT found = CB_ERR;
            ok = WaitFor([&] {
                return combo && (found = SendMessageW(combo, CB_FINDSTRING, static_cast<WPARAM>(-1),
                                                      reinterpret_cast<LPARAM>(arg.c_str()))) != CB_ERR;
            }, 10000);
            if (ok) {
                SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
                PostMessageW(w, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE),
                             reinterpret_cast<LPARAM>(combo));
            }
        } else if (verb == L"item" || verb == L"noitem") {
            // The list follows devices coming and going by itself.
            const bool bWanted = verb == L"item";
            std::vector<std::wstring> items;
            int found = -1;
            ok = WaitFor([&] { return ((found = ItemStarting(items = ListItems(w), arg)) >= 0) == bWanted; }, 20000);
            if (ok) Print(bWanted ? L"item: " + items[found] : L"noitem: " + arg);
        } else if (verb == L"click") {
            int id = _wtoi(arg.c_str());
            PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(WizardControl(w, id)));
        } else if (verb == L"tick") {
            PostMessageW(WizardControl(w, _wtoi(arg.c_str())), BM_CLICK, 0, 0);
        } else if (verb == L"key") {
            // Through the window's own queue, as the keyboard would deliver it.
            DWORD tid = GetWindowThreadProcessId(w, nullptr);
            GUITHREADINFO gui = {sizeof gui};
            HWND target = GetGUIThreadInfo(tid, &gui) && gui.hwndFocus ? gui.hwndFocus : w;
            UINT vk = wcstoul(arg.c_str(), nullptr, 16);
            PostMessageW(target, WM_KEYDOWN, vk, 1);
            PostMessageW(target, WM_KEYUP, vk, 1 | (3u << 30));
        } else if (verb == L"close") {
            PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
        } else if (verb == L"ask") {
            HWND box = nullptr;
            ok = WaitFor([&] { return (box = FindBox(w, kTitle)) != nullptr; }, 10000);
            if (ok) {
                Print(L"asked: " + QuestionText(box));
                if (arg == L"yes") Answer(box, L"Stop the download", IDYES);
                else Answer(box, L"Keep downloading", IDNO);
                WaitFor([&] { return !IsWindow(box); }, 5000);
            }
        } else if (verb == L"noask") {
            bool bAsked = WaitFor([&] { return FindBox(w, kTitle) != nullptr; }, 1000);
            printf("asked: %s\n", bAsked ? "again" : "none");
            fflush(stdout);
        } else if (verb == L"open") {
            ok = FillFileDialog(w, L"Choose the firmware file", arg);
        } else if (verb == L"save") {
            ok = FillFileDialog(w, L"Save what the device holds", arg);
        } else if (verb == L"pause") {
            Sleep(static_cast<DWORD>(_wtoi(arg.c_str())));
        } else if (verb == L"xkey") {
            ok = TypeKeys(w, arg);
        } else if (verb == L"focus") {
            ok = WaitFor([&] { return FocusId(w) == _wtoi(arg.c_str()); }, 10000);
            if (ok) Print(L"focus: " + arg);
            else Print(L"focus is on " + std::to_wstring(FocusId(w)));
        } else if (verb == L"inside") {
            ok = WaitFor([&] { return Inside(w, _wtoi(arg.c_str())); }, 5000);
            if (ok) Print(L"inside: " + arg);
        } else if (verb == L"tabcycle") {
            ok = TabCycle(w);
        } else if (verb == L"gone") {
            ok = WaitFor([&] { return !IsWindow(w); }, 30000);
        }
        if (!ok) {
            Print(L"timeout: " + step);
            Dump(w);
            break;
        }
    }
    DWORD code = 99;
    if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) TerminateProcess(process.get(), 98);
    GetExitCodeProcess(process.get(), &code);
    printf("exit: %lu\n", code);
    return 0;
}
