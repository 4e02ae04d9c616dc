// dfushell tip FILE: what the shell does when the pointer rests on a file.
#include "dfushell.h"

// Creates the info-tip handler, loads the file read-only, asks for IQueryInfo and fetches the tip
// into a CoTask string. A missing IQueryInfo gets its own message, and a failing Load or
// GetInfoTip is explained by ExplainRefusedFile.
HRESULT FetchInfoTip(const std::wstring& path, UniqueCoTaskString& tip, std::wstring& why) {
    ComPtr<IPersistFile> persist;
    HRESULT hr = CreateHandler(HandlerRole::InfoTip, IID_IPersistFile, persist.put_void(), why);
    if (FAILED(hr)) return hr;
    hr = persist->Load(path.c_str(), STGM_READ);
    if (SUCCEEDED(hr)) {
        ComPtr<IQueryInfo> info;
        hr = persist.query(IID_IQueryInfo, info);
        if (FAILED(hr)) {
            why = L"the info-tip handler does not offer IQueryInfo. Register Pellarin.DLL again: ./run demo";
            return hr;
        }
        hr = info->GetInfoTip(QITIPF_DEFAULT, tip.put());
    }
    if (FAILED(hr)) why = ReasonSentence(L"no info tip for", path, ExplainRefusedFile(HandlerRole::InfoTip, path));
    return hr;
}

namespace {

int RunTip(int argc, wchar_t** argv) {
    // Exactly one argument, the file; the tip is printed followed by a line feed.
    if (argc != 1) return ReportUsage(L"tip");
    UniqueCoTaskString tip;
    std::wstring why;
    HRESULT hr = FetchInfoTip(FullPath(argv[0]), tip, why);
    if (FAILED(hr)) return ReportFailure(hr, why);
    PrintUtf8(stdout, tip.get());
    PrintUtf8(stdout, L"\n");
    return 0;
}

}  // namespace

DFUSHELL_COMMAND(tip, L"tip FILE", L"print the file's info tip", RunTip);
