// dfushell.exe: does with Pellarin.DLL what the desktop shell does with a
// registered extension. Commands register themselves, one file each:
//
//     static int RunTip(int argc, wchar_t** argv);
//     DFUSHELL_COMMAND(tip, L"tip FILE", L"print the file's info tip", RunTip);
//
// A command receives the arguments after its name and returns the exit code.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <cstdio>
#include <string>

#include "base/own.h"
#include "dataobject.h"

typedef int (*CommandFunction)(int argc, wchar_t** argv);

struct ShellCommand {
    const wchar_t* name;
    const wchar_t* usage;
    const wchar_t* summary;
    CommandFunction run;
};

// Adds a command to the table that main() dispatches on.
class CommandRegistration {
public:
    explicit CommandRegistration(const ShellCommand& command);
};

#define DFUSHELL_COMMAND(id, usage, summary, fn) \
    static CommandRegistration g_command_##id({L## #id, usage, summary, fn})

namespace dfushell_detail {
inline void FreeTaskMemory(wchar_t* p) { CoTaskMemFree(p); }
}  // namespace dfushell_detail

// Text that a handler hands over in a block from the shell's allocator, which
// is the task allocator.
using UniqueCoTaskString =
    UniqueAny<wchar_t*, dfushell_detail::FreeTaskMemory, own_detail::NotNull<wchar_t*>>;

// The two roles in which the shell looks up a handler for .dfu files.
enum class HandlerRole { InfoTip, ContextMenu };

// Finds the handler registered for .dfu files in the given role, creates it
// with CoCreateInstance as the shell does and asks it for riid. With none
// registered it says so on standard error and returns REGDB_E_CLASSNOTREG.
HRESULT CreateHandler(HandlerRole role, REFIID riid, void** ppv);

// The full path that the shell would hand over for a name given on the command line.
std::wstring FullPath(const wchar_t* pszName);

// Writes text as UTF-8, byte for byte (line feeds stay line feeds).
void PrintUtf8(FILE* stream, const wchar_t* text);

// "0x80004005"
std::wstring HResultText(HRESULT hr);

// Prints the HRESULT in hexadecimal on standard error; returns exit code 1.
int ReportFailure(HRESULT hr);

// Prints the command's usage on standard error; returns exit code 2.
int ReportUsage(const ShellCommand& command);
int ReportUsage(const wchar_t* commandName);
