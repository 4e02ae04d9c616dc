// Writes the arguments that the C runtime split from its command line to
// standard output: each as UTF-8, each followed by a NUL.
#include <windows.h>

#include <string>

#include "base/text.h"

int wmain(int argc, wchar_t** argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        out += Utf8(argv[i]);
        out += '\0';  // the separator
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    return 0;
}
