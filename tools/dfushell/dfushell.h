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
#include <shlobj.h>

#include <cstdio>
#include <string>

#include "base/own.h"
#include "base/text.h"  // HexText, SystemText, Utf8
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
inline void DestroyPopupMenu(HMENU h) { DestroyMenu(h); }
}  // namespace dfushell_detail

// Text that a handler hands over in a block from the shell's allocator, which
// is the task allocator, is held in a UniqueCoTaskString (base/own.h).

// A popup menu that this program made.
using UniqueHMenu = UniqueAny<HMENU, dfushell_detail::DestroyPopupMenu, own_detail::NotNull<HMENU>>;

// The two roles in which the shell looks up a handler for .dfu files.
enum class HandlerRole { InfoTip, ContextMenu };

// Finds the handler registered for .dfu files in the given role, creates it
// with CoCreateInstance as the shell does and asks it for riid. On failure,
// why says in a sentence what went wrong and what to do.
HRESULT CreateHandler(HandlerRole role, REFIID riid, void** ppv, std::wstring& why);

// The folder of the DLL registered as the role's handler, with its trailing
// backslash; empty when none is registered.
std::wstring HandlerFolder(HandlerRole role);

// Why a handler gave nothing for a file. The handler answers with an HRESULT
// alone; this side works the reason out.
struct Reason {
    std::wstring what;  // what happened: "there is no such file"
    std::wstring next;  // what to do: "Check the name and the folder."
};

// The file as the file system shows it, then the verdict of the firmware
// engine beside the handler, then the file's own bytes.
Reason ExplainRefusedFile(HandlerRole role, const std::wstring& path);

// Why QueryContextMenu added no item: the request, the wizard beside the
// handler, or the file.
Reason ExplainEmptyMenu(const std::wstring& path, UINT first, UINT flags);

// The shell's usual top identifier: commands must fit WM_COMMAND's 16 bits.
constexpr UINT kIdCmdLast = 0x7FFF;

// The full path that the shell would hand over for a name given on the command line.
std::wstring FullPath(const wchar_t* pszName);

// Writes text as UTF-8, byte for byte (line feeds stay line feeds).
void PrintUtf8(FILE* stream, const wchar_t* text);

// The identifier and text of the item at a position of a menu; false when
// the menu has no such item.
bool MenuItemAt(HMENU menu, int pos, UINT& id, std::wstring& text);

// "0x80004005"
std::wstring HResultText(HRESULT hr);

// "dfushell: SENTENCE" on standard error.
void Say(const std::wstring& sentence);
// "no info tip for PATH: what happened. What to do."
std::wstring ReasonSentence(const std::wstring& happened, const std::wstring& path, const Reason& reason);

// Prints the sentence, then the HRESULT in hexadecimal, on standard error;
// returns exit code 1.
int ReportFailure(HRESULT hr, const std::wstring& sentence);
int ReportFailure(HRESULT hr);  // the system's text as the sentence

// The handler's info tip for the file, as the shell asks for it: Load, then
// GetInfoTip. On failure, why says in a sentence what went wrong.
HRESULT FetchInfoTip(const std::wstring& path, UniqueCoTaskString& tip, std::wstring& why);

// The context menu as the shell builds it: a new handler gets the file as a
// one-file selection and fills hMenu; hrQuery is QueryContextMenu's result.
struct MenuRequest {
    UINT index = 0xFFFFFFFF;
    UINT first = 1;
    UINT flags = 0;
};
HRESULT BuildMenu(const std::wstring& path, const MenuRequest& request, ComPtr<IContextMenu>& handler, HMENU hMenu,
                  HRESULT& hrQuery, std::wstring& why);

// The desktop shell lives on after it has started the wizard; this stand-in
// ends at once, and the end of a Wine session takes every process with it.
// So the programs that a command starts are gathered in a job, and the
// command waits (for a while) until they have ended.
class StartedPrograms {
public:
    StartedPrograms();
    void WaitUntilEnded(DWORD timeoutMs) const;

private:
    UniqueHandle m_job;
};

// Prints the command's usage on standard error; returns exit code 2.
int ReportUsage(const ShellCommand& command);
int ReportUsage(const wchar_t* commandName);
