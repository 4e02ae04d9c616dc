// Choosing a download command: start the upgrade wizard with the command
// line that the menu stored for it, or tell the user why it did not start.
#include <string>
#include <vector>

#include "base/own.h"
#include "base/text.h"
#include "handler/handler.h"
#include "resources/resource_ids.h"
#include "server/guarded.h"

namespace {

// The program to start: the quoted text at the start of the command line, or
// the text up to the first space.
CString ProgramPathOf(const CString& strCommandLine) {
    if (!strCommandLine.IsEmpty() && strCommandLine.GetAt(0) == L'"') {
        int nClose = strCommandLine.Find(L'"', 1);
        return nClose < 0 ? strCommandLine.Mid(1) : strCommandLine.Mid(1, nClose - 1);
    }
    int nSpace = strCommandLine.Find(L' ');
    return nSpace < 0 ? strCommandLine : strCommandLine.Left(nSpace);
}

// The system's own text for the error; an insert %1 names the program.
CString ReasonFor(DWORD dwError, const CString& strProgram) {
    const std::wstring text = SystemMessage(dwError, strProgram.GetString());
    CString strReason;
    if (!text.empty())
        strReason = CString(text.c_str(), static_cast<int>(text.size()));
    else
        strReason.LoadString(IDS_FAILURE_UNKNOWN);
    return strReason;
}

}  // namespace

STDMETHODIMP DFUShellExt::InvokeCommand(CMINVOKECOMMANDINFO* pici) {
    CModuleStateScope state;
    return GuardedCall(L"DFUShellExt::InvokeCommand", [&]() -> HRESULT {
        if (!pici) return E_INVALIDARG;
        // A verb string, or any value past 16 bits: the handler has no verbs.
        UINT_PTR nVerb = reinterpret_cast<UINT_PTR>(pici->lpVerb);
        if (nVerb > 0xFFFF) return E_INVALIDARG;
        POSITION pos = m_lstCommandLines.FindIndex(static_cast<INT_PTR>(nVerb));
        if (!pos) return E_INVALIDARG;

        const CString strCommandLine = m_lstCommandLines.GetAt(pos);
        const CString strProgram = ProgramPathOf(strCommandLine);

        // CreateProcessW may write into the command line, so it gets its own copy.
        std::vector<wchar_t> writable(strCommandLine.GetString(),
                                      strCommandLine.GetString() + strCommandLine.GetLength() + 1);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_FORCEONFEEDBACK;
        PROCESS_INFORMATION pi = {};
        if (CreateProcessW(strProgram, writable.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                           nullptr, &si, &pi)) {
            // The wizard runs on by itself; the handler keeps nothing of it.
            UniqueHandle process(pi.hProcess), thread(pi.hThread);
            return S_OK;
        }
        DWORD dwError = GetLastError();

        CString strReason = ReasonFor(dwError, strProgram);
        CString strTitle, strText;
        strTitle.LoadString(IDS_FAILURE_TITLE);
        strText.Format(IDS_FAILURE_TEXT, strCommandLine.GetString(), strReason.GetString());
        MessageBoxW(pici->hwnd, strText, strTitle, MB_OK | MB_ICONEXCLAMATION);
        return S_OK;
    });
}
