// exit_status FILE COMMAND LINE...: runs the command line (everything after
// FILE, as written) with this program's standard streams, waits for it, and
// writes its whole exit code in decimal to FILE. A Unix exit status keeps
// only 8 bits: a crash (0xC0000005) would read as 5, a code of the wizard's.
// Exit status: 0 when the code was written, 1 when the program could not be
// started or did not end within ten minutes, 2 for a bad command line.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/own.h"

namespace {

// Past one argument of a command line as the C runtime splits it (quotes
// group; no backslash rules are needed for the paths the tests pass).
const wchar_t* SkipArgument(const wchar_t* p) {
    while (*p == L' ' || *p == L'\t') ++p;
    bool bQuoted = false;
    for (; *p && (bQuoted || (*p != L' ' && *p != L'\t')); ++p)
        if (*p == L'"') bQuoted = !bQuoted;
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

constexpr DWORD kLimitMs = 10 * 60 * 1000;

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: exit_status FILE COMMAND LINE...\n");
        return 2;
    }
    std::wstring command = SkipArgument(SkipArgument(GetCommandLineW()));
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    // The streams go on to it explicitly: the wizard is a windowed program.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "exit_status: cannot start %ls: error %lu\n", command.c_str(), GetLastError());
        return 1;
    }
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    if (WaitForSingleObject(process.get(), kLimitMs) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "exit_status: %ls did not end within ten minutes\n", command.c_str());
        TerminateProcess(process.get(), 1);
        return 1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    FILE* f = _wfopen(argv[1], L"w");
    if (!f) return 1;
    std::fprintf(f, "%lu\n", code);
    return std::fclose(f) == 0 ? 0 : 1;
}
