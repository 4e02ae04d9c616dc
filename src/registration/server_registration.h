// Self-registration: the approval-list value, each class's registry script and
// component categories, and the module's type library.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "base/own.h"
#include "server/module.h"

HRESULT RegisterAllClasses(CServerModule* pModule, BOOL bRegisterTypeLib);
HRESULT UnregisterAllClasses(CServerModule* pModule, BOOL bUnregisterTypeLib);
HRESULT UpdateClassCategories(REFCLSID rclsid, const CategoryEntry* pCategories, BOOL bRegister);

// The module's type library and the path it was loaded from; both empty on failure.
HRESULT LoadModuleTypeLibrary(CServerModule* pModule, ComPtr<ITypeLib>& typeLib, UniqueBstr& path);
HRESULT RegisterModuleTypeLibrary(CServerModule* pModule);
HRESULT UnregisterModuleTypeLibrary(CServerModule* pModule);

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer();
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer();
