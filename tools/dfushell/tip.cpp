// dfushell tip FILE: what the shell does when the pointer rests on a file.
#include "dfushell.h"

#include <shlobj.h>

namespace {

int RunTip(int argc, wchar_t** argv) {
    if (argc != 1) return ReportUsage(L"tip");
    std::wstring path = FullPath(argv[0]);

    ComPtr<IPersistFile> persist;
    HRESULT hr = CreateHandler(HandlerRole::InfoTip, IID_IPersistFile, persist.put_void());
    if (FAILED(hr)) return ReportFailure(hr);
    hr = persist->Load(path.c_str(), STGM_READ);
    if (FAILED(hr)) return ReportFailure(hr);
    ComPtr<IQueryInfo> info;
    hr = persist.query(IID_IQueryInfo, info);
    if (FAILED(hr)) return ReportFailure(hr);
    UniqueCoTaskString tip;
    hr = info->GetInfoTip(QITIPF_DEFAULT, tip.put());
    if (FAILED(hr)) return ReportFailure(hr);
    PrintUtf8(stdout, tip.get());
    PrintUtf8(stdout, L"\n");
    return 0;
}

}  // namespace

DFUSHELL_COMMAND(tip, L"tip FILE", L"print the file's info tip", RunTip);
