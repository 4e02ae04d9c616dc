// dfushell tip FILE: what the shell does when the pointer rests on a file.
#include "dfushell.h"

#include <shlobj.h>

namespace {

int RunTip(int argc, wchar_t** argv) {
    if (argc != 1) return ReportUsage(L"tip");
    std::wstring path = FullPath(argv[0]);

    Held<IPersistFile> persist;
    HRESULT hr = CreateHandler(HandlerRole::InfoTip, IID_IPersistFile, persist.Receive());
    if (FAILED(hr)) return ReportFailure(hr);
    hr = persist->Load(path.c_str(), STGM_READ);
    if (FAILED(hr)) return ReportFailure(hr);
    Held<IQueryInfo> info;
    hr = persist->QueryInterface(IID_IQueryInfo, info.Receive());
    if (FAILED(hr)) return ReportFailure(hr);
    WCHAR* pTip = nullptr;
    hr = info->GetInfoTip(QITIPF_DEFAULT, &pTip);
    if (FAILED(hr)) return ReportFailure(hr);
    PrintUtf8(stdout, pTip);
    PrintUtf8(stdout, L"\n");
    // The tip's block came from the shell's allocator, which is the task allocator.
    CoTaskMemFree(pTip);
    return 0;
}

}  // namespace

DFUSHELL_COMMAND(tip, L"tip FILE", L"print the file's info tip", RunTip);
