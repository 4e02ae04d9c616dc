// short_path PATH
//
// Prints the short (8.3) form of an existing path as the system gives it, or
// nothing when the system gives none. Exits 1 when the path is not there.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: short_path PATH\n");
        return 1;
    }
    wchar_t shortPath[MAX_PATH] = {};
    const DWORD n = GetShortPathNameW(argv[1], shortPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    if (lstrcmpiW(shortPath, argv[1]) != 0) std::printf("%ls\n", shortPath);
    return 0;
}
