// Drives Quenwick.exe's window from outside, as a person would, and prints
// what it saw: quenwick_window_probe finish|cancel WIZARD ARGS...
// First, as a person would, it presses Download once the device page says the
// device takes the file (the wizard writes nothing before that press).
//   finish: waits for the download to end, prints "status: TEXT", presses Finish.
//   cancel: once the download is writing, closes the window, answers "Stop
//           the download" to the question, closes it again, and prints
//           "asked: N" (how many questions came).
// Then prints "exit: CODE" (the wizard's exit code).
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/own.h"
#include "base/text.h"
#include "common/run_program.h"
#include "common/wait.h"
#include "common/wizard_controls.h"

namespace {

constexpr wchar_t kTitle[] = L"Marivex Device Firmware Upgrade Wizard";
enum { IDC_STATUS = 103, IDC_CLOSE = 105, IDC_NEXT = 107 };

std::wstring Text(HWND w, int id) { return WindowTextOf(WizardControl(w, id)); }

void Print(const char* what, const std::wstring& s) {
    printf("%s: %s\n", what, Utf8(s).c_str());
    fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring mode = argv[1];
    std::wstring cmd = L"\"" + std::wstring(argv[2]) + L"\"";
    for (int i = 3; i < argc; ++i) cmd += L" \"" + std::wstring(argv[i]) + L"\"";
    const UniqueHandle process = StartProgram(cmd, argv[2]);
    if (!process) return 3;
    // The wizard this probe started, and its boxes: not another test's on the same display.
    const DWORD nPid = GetProcessId(process.get());
    HWND w = nullptr;
    if (!WaitFor([&] { return (w = FindWindowOf(nPid, L"QuenwickWizard", kTitle)) != nullptr; }, 20000)) {
        printf("no window\n");
        TerminateProcess(process.get(), 99);
        return 4;
    }
    if (!WaitFor([&] { return IsWindowEnabled(GetDlgItem(w, IDC_NEXT)) && Text(w, IDC_NEXT) == L"&Download"; }, 20000)) {
        printf("never takes the file\n");
        TerminateProcess(process.get(), 97);
        return 5;
    }
    PostMessageW(w, WM_COMMAND, IDC_NEXT, 0);
    if (mode == L"finish") {
        // The button reads Cancel while a download runs, Finish once it has ended.
        WaitFor([&] { return Text(w, IDC_CLOSE) == L"Finish" && !Text(w, IDC_STATUS).empty(); }, 60000);
        Print("status", Text(w, IDC_STATUS));
        PostMessageW(w, WM_COMMAND, IDC_CLOSE, 0);
    } else {
        WaitFor([&] { return Text(w, IDC_STATUS).rfind(L"Writing", 0) == 0; }, 20000);
        Print("during", Text(w, IDC_STATUS));
        PostMessageW(w, WM_CLOSE, 0, 0);
        int asked = 0;
        HWND box = nullptr;
        if (WaitFor([&] { return (box = FindWindowOf(nPid, L"#32770", kTitle)) != nullptr; }, 5000)) {
            ++asked;
            Answer(box, L"Stop the download", IDYES);
            // Closing again while it stops asks nothing more.
            WaitFor([&] { return !IsWindow(box); }, 5000);
            PostMessageW(w, WM_CLOSE, 0, 0);
            if (WaitFor([&] { return FindWindowOf(nPid, L"#32770", kTitle) != nullptr; }, 1000)) ++asked;
        }
        printf("asked: %d\n", asked);
    }
    DWORD code = 99;
    if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) TerminateProcess(process.get(), 98);
    GetExitCodeProcess(process.get(), &code);
    printf("exit: %lu\n", code);
    return 0;
}
