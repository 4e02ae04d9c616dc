// The sentence regscript writes when a script does not apply (see failure_text.h).
#include "failure_text.h"

namespace {

// Why a script could not be applied: the clause after "could not be applied: ".
std::wstring Why(HRESULT hr) {
    if (hr == DISP_E_EXCEPTION)
        return L"it has a syntax error, an unknown root key or value type, a name that is too long or empty, "
               L"blocks nested too deep, or the registry refused a step";
    if (hr == E_ACCESSDENIED) return L"the registry refused a change (access is denied)";
    if (hr == E_OUTOFMEMORY) return L"out of memory";
    return SystemText(static_cast<DWORD>(hr));
}

}  // namespace

std::wstring ApplyFailureText(const wchar_t* pszFile, HRESULT hr, BOOL bRegister, const CRegistryScript& script) {
    std::wstring text = std::wstring(L"the script ") + pszFile + L" could not be applied: ";
    if (hr == HRESULT_FROM_WIN32(ERROR_CAN_NOT_COMPLETE)) {
        // The undo failed as well: say so, and name every change that is left.
        text += Why(script.PassFailure()) +
                L". Putting the registry back failed too, so the registry may be left changed. Left changed:";
        for (const auto& line : script.LeftChanged()) text += L"\n  " + line;
        return text + L"\nCheck those keys by hand.";
    }
    text += Why(hr) + L". ";
    text += bRegister ? L"The register pass left the registry as it was. "
                      : L"What the unregister pass removed before the failure stays removed. ";
    if (hr == DISP_E_EXCEPTION) return text + L"Correct the script.";
    if (hr == E_ACCESSDENIED) return text + L"Run it as a user who may change those keys.";
    return text.substr(0, text.size() - 1);
}
