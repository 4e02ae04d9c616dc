// A test double of the upgrade wizard: records the command line it was
// started with in Quenwick.log beside itself, one UTF-8 line per start, and
// exits. It shows nothing. The tests that check the handler's command lines
// put it beside the DLL under the wizard's name.
#include <windows.h>

#include <string>

#include "base/own.h"
#include "base/text.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t path[MAX_PATH + 16];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    wchar_t* slash = wcsrchr(path, L'\\');
    lstrcpyW(slash ? slash + 1 : path, L"Quenwick.log");

    const std::string line = Utf8(GetCommandLineW()) + '\n';

    // Append-only access makes each start's line one write at the end, even
    // when several wizards start at once.
    UniqueHandle log(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return ok && written == line.size() ? 0 : 1;
}
