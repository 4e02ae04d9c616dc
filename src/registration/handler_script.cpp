// Registration of the DFUShellExt class through its registry script.
#include "registration/script_apply.h"

HRESULT ApplyHandlerScript(BOOL bRegister) { return ApplyScriptResource(g_Module, 102, bRegister); }
