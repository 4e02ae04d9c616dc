// Each name in the wizard's command line must come back as exactly one
// argument, both by CommandLineToArgvW and by the C runtime's own splitting.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "common/files.h"
#include "common/run_program.h"

#include <string>
#include <vector>

#include "handler/cmdline.h"

namespace {

std::wstring Escape(const wchar_t* s) { return EscapeQuotedArgument(s).str(); }

std::wstring SerialCommandLine(const std::wstring& port, const std::wstring& file) {
    return L"\"C:\\Program Files\\Marivex\\Quenwick.exe\" /serial \"" + Escape(port.c_str()) + L"\" /download \"" +
           Escape(file.c_str()) + L"\" /auto";
}

std::vector<std::wstring> SplitByShell(const std::wstring& cmd) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(cmd.c_str(), &argc);
    std::vector<std::wstring> out;
    if (!argv) return out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    LocalFree(argv);
    return out;
}

// The arguments after argv[0] as a program's C runtime splits them.
std::vector<std::wstring> SplitByRuntime(const std::wstring& cmd) {
    const std::wstring echo = ProgramFolder() + L"menu_argv_echo.exe";

    ProgramResult r = RunProgram(cmd, ErrorStream::Inherited, echo.c_str(), 10000);
    EXPECT_TRUE(r.started) << GetLastError();
    std::vector<std::wstring> out;
    const std::string& all = r.out;
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(Utf16(all.substr(start, end - start)));
    return out;
}

struct NameCase {
    const wchar_t* name;
    bool ordinary;  // no double quote, no trailing backslash: passed on unchanged
};

const NameCase kNames[] = {
    {L"COM1", true},
    {L"Marivex DFU (serial 0042)", true},
    {L"C:\\Firmware\\Widget v2\\board.dfu", true},
    {L"\\\\server\\share\\a b\\x.dfu", true},
    {L"a\\\\b\\c", true},
    {L"tab\there", true},
    {L"line\nbreak", true},
    {L"\u00e9t\u00e9 \u65e5\u672c", true},
    {L"", true},
    {L"a\"b", false},
    {L"\"", false},
    {L"\"\"", false},
    {L"trail\\", false},
    {L"trail\\\\", false},
    {L"C:\\dir with space\\", false},
    {L"a\\\"b", false},
    {L"a\\\\\"b", false},
    {L"x\" /usb \"evil", false},
    {L"COM1\" /download \"C:\\evil.dfu\" /auto \"", false},
    {L"\\\" /x \\", false},
};

TEST(WizardArguments, OrdinaryNamesAreUnchanged) {
    for (const NameCase& c : kNames) {
        if (c.ordinary) EXPECT_EQ(Escape(c.name), c.name) << c.name;
        else EXPECT_NE(Escape(c.name), c.name) << c.name;
    }
    // The whole command line keeps its plain form.
    EXPECT_EQ(SerialCommandLine(L"COM3", L"C:\\f\\a.dfu"),
              L"\"C:\\Program Files\\Marivex\\Quenwick.exe\" /serial \"COM3\" /download \"C:\\f\\a.dfu\" /auto");
}

TEST(WizardArguments, EveryNameIsExactlyOneArgument) {
    const size_t n = sizeof kNames / sizeof kNames[0];
    for (size_t i = 0; i < n; ++i) {
        // Pair each name with another as the file, so that hostile names meet in one line.
        std::wstring port = kNames[i].name, file = kNames[(i + 7) % n].name;
        std::wstring cmd = SerialCommandLine(port, file);
        std::vector<std::wstring> expected = {L"/serial", port, L"/download", file, L"/auto"};

        std::vector<std::wstring> shell = SplitByShell(cmd);
        ASSERT_EQ(shell.size(), 6u) << cmd;
        EXPECT_EQ(shell[0], L"C:\\Program Files\\Marivex\\Quenwick.exe");
        EXPECT_EQ(std::vector<std::wstring>(shell.begin() + 1, shell.end()), expected) << cmd;

        EXPECT_EQ(SplitByRuntime(cmd), expected) << cmd;
    }
}

TEST(WizardArguments, NameEndsAtItsFirstNul) {
    // A name is formatted into the command line as a C string; its escaping
    // must end where the name does, or a cut could swallow the closing quote.
    const wchar_t withNul[] = L"a\\\0\" /evil";
    EXPECT_EQ(Escape(withNul), L"a\\\\");
}

}  // namespace
