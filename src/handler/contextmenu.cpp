// Temporary stand-ins for the context menu and its invocation, so that the
// handler links until the real menu code replaces this file.
#include "handler/handler.h"

STDMETHODIMP DFUShellExt::QueryContextMenu(HMENU, UINT, UINT, UINT, UINT) {
    return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);  // no items
}

STDMETHODIMP DFUShellExt::GetCommandString(UINT_PTR, UINT, UINT*, CHAR*, UINT) { return E_INVALIDARG; }

STDMETHODIMP DFUShellExt::InvokeCommand(CMINVOKECOMMANDINFO*) { return E_INVALIDARG; }

CString DFUShellExt::GetWizardPath() { return CString(); }
