// menu_walk WINDOW MENU_WINDOW COUNT: drives the popup menu that another
// process (dfushell show) has open, as a user with the keyboard would: COUNT
// presses of the down arrow, each followed by the status-bar text of WINDOW
// once it has changed, one line each; then Escape closes the menu. Wine does
// not let one process read another's menu, but the menu window takes keys and
// the status bar answers WM_GETTEXT across processes.
// Exits 1 when a window is missing or the text does not change within 5 s.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "base/text.h"

namespace {

HWND ParseWindow(const wchar_t* text) {
    return reinterpret_cast<HWND>(static_cast<UINT_PTR>(wcstoull(text, nullptr, 0)));
}

std::wstring StatusText(HWND status) {
    wchar_t text[1024] = {};
    SendMessageTimeoutW(status, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, nullptr);
    return text;
}

void PrintUtf8(const std::wstring& line) {
    const std::string utf8 = Utf8(line + L"\n");
    fwrite(utf8.data(), 1, utf8.size(), stdout);
    fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        fputs("usage: menu_walk WINDOW MENU_WINDOW COUNT\n", stderr);
        return 2;
    }
    const HWND window = ParseWindow(argv[1]);
    const HWND menu = ParseWindow(argv[2]);
    const int count = _wtoi(argv[3]);
    const HWND status = FindWindowExW(window, nullptr, STATUSCLASSNAMEW, nullptr);
    if (!IsWindowVisible(window) || !IsWindowVisible(menu) || !status) {
        fputs("menu_walk: the window, its status bar or the menu window is not there\n", stderr);
        return 1;
    }
    std::wstring last = StatusText(status);
    for (int i = 0; i < count; ++i) {
        PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(menu, WM_KEYUP, VK_DOWN, 0);
        std::wstring now = last;
        for (int waited = 0; now == last && waited < 5000; waited += 20) {
            Sleep(20);
            now = StatusText(status);
        }
        if (now == last) {
            fputs("menu_walk: the status bar did not change\n", stderr);
            return 1;
        }
        PrintUtf8(now);
        last = now;
    }
    PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
    return 0;
}
