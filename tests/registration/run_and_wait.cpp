// run_and_wait "COMMAND LINE"
//
// Starts the command line exactly as given (an NSIS installer wants its /D=
// unquoted, even with spaces), waits for it and prints its exit code in
// decimal: the code in full, which a Unix parent of Wine sees only modulo 256.
// Exits 0 when the program ran, 1 when it could not be started.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/own.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: run_and_wait \"COMMAND LINE\"\n");
        return 1;
    }
    std::wstring commandLine = argv[1];
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "run_and_wait: cannot start it (%lu)\n", GetLastError());
        return 1;
    }
    const UniqueHandle process(pi.hProcess);
    const UniqueHandle thread(pi.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
    std::printf("%lu\n", exitCode);
    return 0;
}
