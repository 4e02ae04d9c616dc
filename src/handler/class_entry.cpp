// DFUShellExt's row of the object map: how the class registers itself, makes
// its class object and its instances, and what it starts with the module.
#include "handler/handler.h"

#include "engine/ostrel.h"
#include "registration/script_apply.h"
#include "resources/guids.h"
#include "resources/resource_ids.h"
#include "server/factory.h"

namespace {

// The class's registry script, with the DLL's path as "Module".
HRESULT ApplyHandlerScript(BOOL bRegister) {
    return ApplyScriptResource(g_Module.m_hDllInstance, IDR_DFUSHELLEXT, bRegister);
}

// Registered through its script, not by description.
const wchar_t* NoDescription() { return nullptr; }
const CategoryEntry* NoCategories() { return nullptr; }

// The engine's one initialisation, made while the module starts and before
// any handler can exist. It has no closing call.
void StartEngine(BOOL bStarting) {
    if (bStarting) Ostrel::InitDLL();
}

}  // namespace

extern const ObjectMapEntry kDFUShellExtEntry = {
    .pClassId = &CLSID_DFUShellExt,
    .pfnRegisterClass = ApplyHandlerScript,
    .pfnMakeClassObject = MakeHandlerFactory,
    .pfnMakeInstance = MakeHandler,
    .pClassObject = nullptr,
    .pfnDescription = NoDescription,
    .pfnCategories = NoCategories,
    .pfnClassHook = StartEngine,
};
