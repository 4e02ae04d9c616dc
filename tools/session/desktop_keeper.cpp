// desktop_keeper.exe: holds Wine's desktop for as long as the session lives.
// Wine starts the desktop's process (explorer.exe) for the first program that
// needs a window, and that process keeps the program's output streams open
// for as long as it lives: a test whose output a runner reads would seem to
// run on until the desktop ends. ./run starts this keeper first, with no
// streams of ours, so the desktop is its own and stays up; the wineserver's
// end, or the session's, ends it.
#include <windows.h>

namespace {

LRESULT CALLBACK KeeperProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wParam)
            PostQuitMessage(0);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = KeeperProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"PellarinDesktopKeeper";
    if (!RegisterClassW(&wc))
        return 1;
    // A top-level window that is never shown: it needs the desktop, and asks
    // for the session's end like every other window.
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Pellarin desktop keeper", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, instance, nullptr);
    if (hwnd == nullptr)
        return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}
