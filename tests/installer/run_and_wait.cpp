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
#include "common/run_program.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: run_and_wait \"COMMAND LINE\"\n");
        return 1;
    }
    DWORD nError = 0;
    const UniqueHandle process = StartProgram(argv[1], nullptr, &nError);
    if (!process) {
        std::fprintf(stderr, "run_and_wait: cannot start it (%lu)\n", nError);
        return 1;
    }
    const DWORD exitCode = WaitForExit(process.get());
    std::printf("%lu\n", exitCode);
    return 0;
}
