// file_holder [--mutex NAME] FILE...
//
// Holds each file open for reading, sharing reading only, the way a process
// that has the files in use keeps others from writing, replacing or deleting
// them; with --mutex, also holds the named mutex, as a running installer
// does. Prints "holding" once everything is held, then holds it until its
// standard input ends. Exits 1 when a file cannot be opened or the mutex
// is already there.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "base/own.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<UniqueHandle> held;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--mutex") == 0 && i + 1 < argc) {
            ++i;
            held.emplace_back(CreateMutexW(nullptr, TRUE, argv[i]));
            if (!held.back() || GetLastError() == ERROR_ALREADY_EXISTS) {
                std::fwprintf(stderr, L"file_holder: cannot take the mutex %ls (%lu)\n", argv[i], GetLastError());
                return 1;
            }
            continue;
        }
        held.emplace_back(
            CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!held.back()) {
            std::fwprintf(stderr, L"file_holder: cannot open %ls (%lu)\n", argv[i], GetLastError());
            return 1;
        }
    }
    std::printf("holding\n");
    std::fflush(stdout);
    char buffer[256];
    DWORD cbRead = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &cbRead, nullptr) && cbRead > 0) {
    }
    return 0;
}
