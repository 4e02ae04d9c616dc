/*
 * Dispatches the command line to commands that other files add to a table through static
 * CommandRegistration objects, and holds the output helpers that those commands share. wmain puts
 * both standard streams into binary mode, matches the first argument against the table without
 * regard to case, starts COM in a single-threaded apartment and runs the command with the
 * arguments after its name. COM is uninitialized after the command returns, so any interface
 * pointer that the command holds in locals is released before that. Exit code 2 means a usage
 * error, 1 a failure reported on standard error.
 */
#include "dfushell.h"

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>

#include <cwchar>
#include <vector>

namespace {

std::vector<ShellCommand>& Commands() {
    // A function-local static is built on first use, so registrations running in other files'
    // static initializers can use it whatever the order of those initializers.
    static std::vector<ShellCommand> commands;
    return commands;
}

int PrintUsage() {
    fputs("usage: dfushell COMMAND ARGS...\n", stderr);
    for (const ShellCommand& c : Commands()) {
        PrintUtf8(stderr, (std::wstring(L"  ") + c.usage + L"\n      " + c.summary + L"\n").c_str());
    }
    return 2;
}

}  // namespace

CommandRegistration::CommandRegistration(const ShellCommand& command) { Commands().push_back(command); }

std::wstring FullPath(const wchar_t* pszName) {
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(pszName, MAX_PATH, full, nullptr);
    // A return of MAX_PATH or more is the size the path would need, so an over-long path, like a
    // failure, leaves the name as given.
    if (n == 0 || n >= MAX_PATH) return pszName;
    return std::wstring(full, n);
}

void PrintUtf8(FILE* stream, const wchar_t* text) {
    const std::string utf8 = Utf8(text);
    if (utf8.empty()) return;
    fwrite(utf8.data(), 1, utf8.size(), stream);
    // Flushed after each write, so text on standard output and standard error appears in the order
    // written.
    fflush(stream);
}

std::wstring HResultText(HRESULT hr) { return HexText(static_cast<std::uint32_t>(hr)); }

bool MenuItemAt(HMENU menu, int pos, UINT& id, std::wstring& text) {
    wchar_t buffer[1024] = {};
    MENUITEMINFOW mii = {};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_ID | MIIM_STRING;
    mii.dwTypeData = buffer;
    mii.cch = 1024;
    // TRUE makes pos a position in the menu, not a command identifier.
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(pos), TRUE, &mii)) return false;
    id = mii.wID;
    text = buffer;
    return true;
}

void Say(const std::wstring& sentence) { PrintUtf8(stderr, (L"dfushell: " + sentence + L"\n").c_str()); }

std::wstring ReasonSentence(const std::wstring& happened, const std::wstring& path, const Reason& reason) {
    return happened + L" " + path + L": " + reason.what + L". " + reason.next;
}

int ReportFailure(HRESULT hr, const std::wstring& sentence) {
    Say(sentence);
    PrintUtf8(stderr, (HResultText(hr) + L"\n").c_str());
    return 1;
}

int ReportFailure(HRESULT hr) { return ReportFailure(hr, SystemText(static_cast<DWORD>(hr)) + L"."); }

int ReportUsage(const ShellCommand& command) {
    PrintUtf8(stderr, (std::wstring(L"usage: dfushell ") + command.usage + L"\n").c_str());
    return 2;
}

int ReportUsage(const wchar_t* commandName) {
    for (const ShellCommand& c : Commands())
        if (lstrcmpiW(c.name, commandName) == 0) return ReportUsage(c);
    // An unknown name prints the whole command list instead.
    return PrintUsage();
}

int wmain(int argc, wchar_t** argv) {
    // Bytes out as written: the tip's line feeds must not become CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 2) return PrintUsage();
    for (const ShellCommand& c : Commands()) {
        // Names match without regard to case, so "MENU" runs the menu command.
        if (lstrcmpiW(c.name, argv[1]) != 0) continue;
        // The shell calls its extensions from a single-threaded apartment.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(hr)) return ReportFailure(hr);
        ScopeExit uninitialize([] { CoUninitialize(); });
        // argv + 2 skips the program name and the command name, so the command's argv[0] is its
        // first argument.
        return c.run(argc - 2, argv + 2);
    }
    return PrintUsage();
}
