// A test double of the upgrade wizard: records the command line it was
// started with in Quenwick.log beside itself, one UTF-8 line per start, and
// exits. It shows nothing. The tests that check the handler's command lines
// put it beside the DLL under the wizard's name.
#include <windows.h>

#include <string>

#include "base/own.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t path[MAX_PATH + 16];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    wchar_t* slash = wcsrchr(path, L'\\');
    lstrcpyW(slash ? slash + 1 : path, L"Quenwick.log");

    const wchar_t* cmd = GetCommandLineW();
    int len = WideCharToMultiByte(CP_UTF8, 0, cmd, -1, nullptr, 0, nullptr, nullptr);
    std::string line(len > 0 ? static_cast<size_t>(len - 1) : 0, '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, cmd, -1, line.data(), len, nullptr, nullptr);
    line += '\n';

    // Append-only access makes each start's line one write at the end, even
    // when several wizards start at once.
    UniqueHandle log(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return ok && written == line.size() ? 0 : 1;
}
