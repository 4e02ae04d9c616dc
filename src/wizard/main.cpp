// Quenwick.exe, the upgrade wizard: downloads a DFU file to the device named
// on its command line, over the serial link or USB; or keeps a copy of the
// device's memory in a new file (/upload), or compares it with a file
// (/verify). With /unattended it shows nothing and its exit code says how it
// ended (see the README).
#include <windows.h>

#include <string>
#include <utility>

#include "base/text.h"
#include "wizard/run/command_line.h"
#include "wizard/run/download.h"
#include "wizard/shared/firmware_file.h"
#include "wizard/window/pages.h"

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

// Unattended: nothing cancels the download but the process's end; what the
// person must do meanwhile goes to standard output at once.
class NoEvents : public IHostEvents {
public:
    void OnNotice(const std::string& strSentence) override { WriteLine(STD_OUTPUT_HANDLE, Utf16(strSentence)); }
};

// The end of a run without the pages: the sentence on standard output (done)
// or standard error, in a message box too unless unattended; the exit code.
int Ended(const Request& request, const DownloadResult& result) {
    const bool bDone = result.eOutcome == Outcome::Done;
    WriteLine(bDone ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, result.strMessage);
    if (!result.strLogPath.empty())
        WriteLine(bDone ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, L"The record of this download: " + result.strLogPath);
    if (!request.bUnattended)
        MessageBoxW(nullptr, result.strMessage.c_str(), kTitle, MB_OK | (bDone ? MB_ICONINFORMATION : MB_ICONEXCLAMATION));
    return static_cast<int>(result.eOutcome);
}

// /upload and /verify change nothing on the device, so they run at once,
// with or without /unattended.
int ReadOrCompare(const Request& request) {
    NoEvents events;
    if (request.eAction == Action::Upload) return Ended(request, RunUpload(request, events));
    FirmwareImage image;
    std::wstring strError;
    if (LoadFirmware(request.strFile, image, strError) != Outcome::Done)
        return Fail(request, Outcome::Refused, L"The file " + request.strFile + L" cannot be compared. " + strError);
    if (!image.bDfuSe) image.nPlainAlternate = request.nMemory;
    return Ended(request, RunVerify(request, image, events));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, PWSTR, int) {
    Request request;
    std::wstring strError;
    const std::vector<std::wstring> args = SplitCommandLine(GetCommandLineW());
    // No arguments (the Start menu's shortcut): the first page asks for a file.
    if (args.empty()) return static_cast<int>(ShowWizardPages(hInstance, request));
    if (!ParseArguments(args, request, strError)) return Fail(request, Outcome::Refused, strError);
    // /upload and /verify change nothing: they run at once, with or without a window.
    if (request.eAction != Action::Download) return ReadOrCompare(request);
    // The window reads the file itself, once it shows.
    if (!request.bUnattended) return static_cast<int>(ShowWizardPages(hInstance, request));

    FirmwareImage image;
    FileFacts facts;
    if (LoadFirmware(request.strFile, image, strError, &facts) != Outcome::Done)
        return Fail(request, Outcome::Refused, L"The file " + request.strFile + L" cannot be downloaded. " + strError);
    if (!image.bDfuSe) image.nPlainAlternate = request.nMemory;

    NoEvents events;
    return Ended(request, RunDownload(request, image, events, facts));
}
