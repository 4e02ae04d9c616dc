// click_through "COMMAND LINE"
//
// Runs an installer with its windows, as a person who always answers OK:
// each page's default button (IDOK: Next, Install, Close) is pressed when
// it is enabled, and each message box is read, printed on a line of its
// own ("box: TEXT", line breaks as " | ") and answered OK; after a message,
// a page that offers only Close is closed. Prints the exit
// code last ("exit: N"). Exits 1 when the program cannot be started or
// does not end within two minutes.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/own.h"
#include "base/text.h"
#include "common/run_program.h"

namespace {

struct Search {
    DWORD processId;
    HWND box = nullptr;   // a message box: an owned dialog
    HWND page = nullptr;  // the installer's own window: an unowned dialog
};

BOOL CALLBACK Visit(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (pid != search->processId || !IsWindowVisible(window) || lstrcmpW(className, L"#32770") != 0) return TRUE;
    if (GetWindow(window, GW_OWNER)) {
        search->box = window;
    } else {
        search->page = window;
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: click_through \"COMMAND LINE\"\n");
        return 1;
    }
    DWORD nError = 0;
    const UniqueHandle process = StartProgram(argv[1], nullptr, &nError);
    if (!process) {
        std::fprintf(stderr, "click_through: cannot start it (%lu)\n", nError);
        return 1;
    }
    const DWORD processId = GetProcessId(process.get());
    HWND answered = nullptr;
    for (int round = 0; WaitForSingleObject(process.get(), 200) == WAIT_TIMEOUT; ++round) {
        if (round == 600) {
            std::fprintf(stderr, "click_through: it did not end\n");
            TerminateProcess(process.get(), 1);
            return 1;
        }
        Search search{processId};
        EnumWindows(Visit, reinterpret_cast<LPARAM>(&search));
        if (search.box && search.box != answered) {
            wchar_t text[4096] = {};
            GetDlgItemTextW(search.box, 0xFFFF, text, 4096);
            std::wstring line;
            for (const wchar_t* p = text; *p; ++p) {
                if (*p == L'\r') continue;
                line += *p == L'\n' ? std::wstring(L" | ") : std::wstring(1, *p);
            }
            std::printf("box: %s\n", Utf8(line).c_str());
            std::fflush(stdout);
            PostMessageW(search.box, WM_COMMAND, IDOK, 0);
            answered = search.box;
        } else if (!search.box && search.page) {
            // After a message the installer stops: its page then offers only Close (IDCANCEL).
            const HWND next = GetDlgItem(search.page, IDOK);
            const HWND close = GetDlgItem(search.page, IDCANCEL);
            if (next && IsWindowEnabled(next) && IsWindowVisible(next)) {
                PostMessageW(search.page, WM_COMMAND, IDOK, 0);
            } else if (answered && close && IsWindowEnabled(close) && IsWindowVisible(close)) {
                PostMessageW(search.page, WM_COMMAND, IDCANCEL, 0);
            }
        }
    }
    std::printf("exit: %lu\n", WaitForExit(process.get(), 0));
    return 0;
}
