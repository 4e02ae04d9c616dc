// TEMPORARY: registration of the class through its registry script, until the
// registration code replaces this file.
#include <windows.h>

HRESULT ApplyHandlerScript(BOOL) { return E_NOTIMPL; }
