// file_holder FILE...
//
// Holds each file open for reading, sharing reading only, the way a process
// that has the files in use keeps others from writing, replacing or deleting
// them. Prints "holding" once every file is open, then holds them until its
// standard input ends. Exits 1 when a file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "base/own.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<UniqueHandle> files;
    for (int i = 1; i < argc; ++i) {
        files.emplace_back(
            CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!files.back()) {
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
