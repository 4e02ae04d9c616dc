// dfushell menu FILE ... and dfushell invoke FILE OFFSET: what the shell does
// when the user opens a file's context menu and chooses a command.
#include "dfushell.h"

#include <shlobj.h>

#include <cerrno>
#include <cwchar>
#include <vector>

// Follows the shell's order: create the handler, get IShellExtInit, make the one-file data object,
// Initialize, QueryContextMenu. A failure before the query fills why and returns its HRESULT;
// hrQuery is set only when S_OK is returned.
HRESULT BuildMenu(const std::wstring& path, const MenuRequest& request, ComPtr<IContextMenu>& handler, HMENU hMenu,
                  HRESULT& hrQuery, std::wstring& why) {
    HRESULT hr = CreateHandler(HandlerRole::ContextMenu, IID_IContextMenu, handler.put_void(), why);
    if (FAILED(hr)) return hr;
    ComPtr<IShellExtInit> init;
    hr = handler.query(IID_IShellExtInit, init);
    if (FAILED(hr)) {
        why = L"the context-menu handler does not offer IShellExtInit. Register Pellarin.DLL again: ./run demo";
        return hr;
    }
    ComPtr<IDataObject> data;
    hr = MakeDropDataObject({path}, data.put());
    if (FAILED(hr)) {
        why = L"dfushell could not make the selection's data object (" + SystemText(static_cast<DWORD>(hr)) + L").";
        return hr;
    }
    // No folder and no registry key are passed, only the selection.
    hr = init->Initialize(nullptr, data.get(), nullptr);
    if (FAILED(hr)) {
        why = ReasonSentence(L"the handler did not take", path, ExplainRefusedFile(HandlerRole::ContextMenu, path));
        return hr;
    }
    // S_OK even when QueryContextMenu failed: the caller reads hrQuery and can still list whatever
    // items were added.
    hrQuery = handler->QueryContextMenu(hMenu, request.index, request.first, kIdCmdLast, request.flags);
    return S_OK;
}

StartedPrograms::StartedPrograms() : m_job(CreateJobObjectW(nullptr, nullptr)) {
    // Without a job, WaitUntilEnded returns at once; programs started from this process later are
    // placed in this job unless they break away.
    if (m_job && !AssignProcessToJobObject(m_job.get(), GetCurrentProcess())) m_job.reset();
}

void StartedPrograms::WaitUntilEnded(DWORD timeoutMs) const {
    if (!m_job) return;
    // Polls every 20 ms, so a 30000 ms timeout allows up to 1500 checks.
    for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
        if (!QueryInformationJobObject(m_job.get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                       nullptr) ||
            info.ActiveProcesses <= 1)
            return;
        Sleep(20);
    }
}

namespace {

// A whole number in decimal or, with 0x, hexadecimal (base 16 when asked).
bool ParseNumber(const wchar_t* text, unsigned long& value, int base = 0) {
    // A leading minus is rejected because wcstoul would accept it and wrap the value round.
    if (!text || !*text || *text == L'-') return false;
    wchar_t* end = nullptr;
    errno = 0;
    value = wcstoul(text, &end, base);
    // The whole text must be consumed: "12x" is rejected, while "0x1F" with base 0 gives 31.
    return errno == 0 && *end == L'\0';
}

int RunMenu(int argc, wchar_t** argv) {
    if (argc < 1) return ReportUsage(L"menu");
    MenuRequest request;
    // argv[0] is the file; options follow in name and value pairs, and a name without a value is a
    // usage error.
    for (int i = 1; i < argc; i += 2) {
        unsigned long value = 0;
        const wchar_t* option = argv[i];
        const wchar_t* text = i + 1 < argc ? argv[i + 1] : nullptr;
        bool isFlags = lstrcmpW(option, L"--flags") == 0;
        // --flags is read in base 16, so "--flags 10" sets 0x10; the other options accept decimal
        // or 0x hexadecimal.
        if (!ParseNumber(text, value, isFlags ? 16 : 0) || value > 0xFFFFFFFFul) return ReportUsage(L"menu");
        if (lstrcmpW(option, L"--index") == 0) request.index = static_cast<UINT>(value);
        else if (lstrcmpW(option, L"--first") == 0) request.first = static_cast<UINT>(value);
        else if (isFlags) request.flags = static_cast<UINT>(value);
        else return ReportUsage(L"menu");
    }

    const std::wstring path = FullPath(argv[0]);
    ComPtr<IContextMenu> handler;
    UniqueHMenu menu(CreatePopupMenu());
    // Stays E_FAIL unless BuildMenu gets as far as QueryContextMenu.
    HRESULT hrQuery = E_FAIL;
    std::wstring why;
    HRESULT hr = BuildMenu(path, request, handler, menu.get(), hrQuery, why);
    if (FAILED(hr)) return ReportFailure(hr, why);
    PrintUtf8(stdout, (HResultText(hrQuery) + L"\n").c_str());
    // No item is no failure (the shell shows the menu without them), but says why.
    if (hrQuery == S_OK)
        Say(ReasonSentence(L"no menu items for", path, ExplainEmptyMenu(path, request.first, request.flags)));

    for (int pos = 0, n = GetMenuItemCount(menu.get()); pos < n; ++pos) {
        UINT id = 0;
        std::wstring text;
        // An item whose identifier or text cannot be read is left out of the listing.
        if (!MenuItemAt(menu.get(), pos, id, text)) continue;
        wchar_t help[1024] = {};
        // Only identifiers from first upward belong to the handler, and its command offset is id
        // minus first: with first 1, identifier 3 is offset 2.
        if (id >= request.first &&
            FAILED(handler->GetCommandString(id - request.first, GCS_HELPTEXTW, nullptr,
                                             reinterpret_cast<CHAR*>(help), 1024)))
            help[0] = L'\0';
        // One line per item, tab-separated: position, identifier, text, help text.
        std::wstring line = std::to_wstring(pos) + L"\t" + std::to_wstring(id) + L"\t" + text + L"\t" + help;
        PrintUtf8(stdout, (line + L"\n").c_str());
    }
    // The items are listed before the query's failure is reported, so partial menus still show.
    if (FAILED(hrQuery)) return ReportFailure(hrQuery, L"QueryContextMenu failed: " + SystemText(hrQuery) + L".");
    return 0;
}

int RunInvoke(int argc, wchar_t** argv) {
    if (argc != 2) return ReportUsage(L"invoke");
    // A number is a command offset; any other text goes to the handler as a verb string.
    unsigned long offset = 0;
    // A number becomes a command offset; "0x" hexadecimal is accepted too.
    bool isOffset = ParseNumber(argv[1], offset);
    std::string verb;
    if (!isOffset) {
        // The verb goes to the handler as an ANSI string; cb includes the terminator.
        int cb = WideCharToMultiByte(CP_ACP, 0, argv[1], -1, nullptr, 0, nullptr, nullptr);
        // At least one byte is kept, so the string is valid even when conversion fails.
        verb.assign(cb > 0 ? static_cast<size_t>(cb) : 1, '\0');
        WideCharToMultiByte(CP_ACP, 0, argv[1], -1, verb.data(), cb, nullptr, nullptr);
    }

    const std::wstring path = FullPath(argv[0]);
    ComPtr<IContextMenu> handler;
    UniqueHMenu menu(CreatePopupMenu());
    HRESULT hrQuery = E_FAIL;
    std::wstring why;
    // The defaults that menu uses without options, so offsets match what "dfushell menu FILE"
    // lists.
    const MenuRequest request;
    HRESULT hr = BuildMenu(path, request, handler, menu.get(), hrQuery, why);
    if (FAILED(hr)) return ReportFailure(hr, why);

    // The job must exist before InvokeCommand, so the programs that the handler starts fall into
    // it.
    StartedPrograms started;
    CMINVOKECOMMANDINFO ici = {};
    ici.cbSize = sizeof ici;
    // An offset travels in the pointer itself, as lpVerb allows for values that fit in its low
    // word.
    ici.lpVerb = isOffset ? reinterpret_cast<LPCSTR>(static_cast<UINT_PTR>(offset)) : verb.c_str();
    ici.nShow = SW_SHOWNORMAL;
    hr = handler->InvokeCommand(&ici);
    PrintUtf8(stdout, (HResultText(hr) + L"\n").c_str());
    // Waits even after a failure, since the handler may already have started a program.
    started.WaitUntilEnded(30000);
    if (SUCCEEDED(hr)) return 0;

    // The count of identifiers used: items at offsets 0 and 1 give 2, so valid offsets run from 0
    // to 1.
    const unsigned long count = SUCCEEDED(hrQuery) ? HRESULT_CODE(hrQuery) : 0;
    const std::wstring listed = L" (dfushell menu FILE lists them).";
    // Diagnoses in order: no commands at all, a verb string where only offsets work, an offset
    // past the end, then the system's text.
    if (count == 0)
        Say(ReasonSentence(L"no command to choose for", path, ExplainEmptyMenu(path, request.first, request.flags)));
    else if (!isOffset)
        Say(L"the handler has no verb strings: choose a command by its offset, a number from 0 to " +
            std::to_wstring(count - 1) + listed);
    else if (offset >= count)
        Say(L"the menu of " + path + L" has no command at offset " + argv[1] + L": its offsets run from 0 to " +
            std::to_wstring(count - 1) + listed);
    else
        Say(L"InvokeCommand failed: " + SystemText(static_cast<DWORD>(hr)) + L".");
    return 1;
}

}  // namespace

// Registers the command at static initialization; its name is the first macro argument, here menu.
DFUSHELL_COMMAND(menu, L"menu FILE [--index N] [--first ID] [--flags HEX]",
                 L"build the file's context menu (last identifier 0x7FFF); print the HRESULT, then per item: "
                 L"position, identifier, text and help text",
                 RunMenu);
// The usage text sets the argument count RunInvoke checks: exactly FILE and OFFSET.
DFUSHELL_COMMAND(invoke, L"invoke FILE OFFSET",
                 L"build the menu as 'menu' does, choose the command at OFFSET (or pass OFFSET as a verb string "
                 L"when it is not a number), print the HRESULT and wait up to 30 s for the started programs",
                 RunInvoke);
