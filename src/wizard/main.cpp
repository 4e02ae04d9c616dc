// Quenwick.exe, the upgrade wizard: downloads a DFU file to the device named
// on its command line, over the serial link or USB. With /unattended it shows
// nothing and its exit code says how it ended (see the README).
#include <windows.h>

#include <string>
#include <utility>

#include "base/text.h"
#include "wizard/command_line.h"
#include "wizard/download.h"
#include "wizard/firmware_file.h"
#include "wizard/pages.h"

namespace {

using namespace quenwick;

constexpr wchar_t kTitle[] = L"Marivex Device Firmware Upgrade Wizard";

// A line on standard output or error, as UTF-8, when the starter gave one.
void WriteLine(DWORD nStream, const std::wstring& text) {
    HANDLE h = GetStdHandle(nStream);
    if (!h || h == INVALID_HANDLE_VALUE) return;
    std::wstring line = text + L"\n";
    std::string bytes = Utf8(line);
    DWORD nWritten = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr);
}

int Fail(const Request& request, Outcome e, const std::wstring& sentence) {
    WriteLine(STD_ERROR_HANDLE, sentence);
    if (!request.bUnattended) MessageBoxW(nullptr, sentence.c_str(), kTitle, MB_OK | MB_ICONEXCLAMATION);
    return static_cast<int>(e);
}

// Unattended: nothing cancels the download but the process's end.
class NoEvents : public IHostEvents {};

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, PWSTR, int) {
    Request request;
    std::wstring strError;
    const std::vector<std::wstring> args = SplitCommandLine(GetCommandLineW());
    // No arguments (the Start menu's shortcut): the first page asks for a file.
    if (args.empty()) return static_cast<int>(ShowWizardPages(hInstance, request));
    if (!ParseArguments(args, request, strError)) return Fail(request, Outcome::Refused, strError);
    // The window reads the file itself, once it shows.
    if (!request.bUnattended) return static_cast<int>(ShowWizardPages(hInstance, request));

    FirmwareImage image;
    FileFacts facts;
    if (LoadFirmware(request.strFile, image, strError, &facts) != Outcome::Done)
        return Fail(request, Outcome::Refused, L"The file " + request.strFile + L" cannot be downloaded. " + strError);

    NoEvents events;
    DownloadResult result = RunDownload(request, image, events, facts);
    const DWORD nStream = result.eOutcome == Outcome::Done ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    WriteLine(nStream, result.strMessage);
    if (!result.strLogPath.empty()) WriteLine(nStream, L"The record of this download: " + result.strLogPath);
    return static_cast<int>(result.eOutcome);
}
