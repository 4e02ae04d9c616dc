// The class object of DFUShellExt and the creators of handler objects, alone
// or aggregated inside an outer object.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "server/module.h"

// Creates the class object and queries it for riid; the creator is what its
// CreateInstance will call. E_OUTOFMEMORY when it cannot be made.
HRESULT MakeHandlerFactory(InstanceCreator pfnMakeInstance, REFIID riid, void** ppv);

// Creates one handler: standalone without an outer object, else aggregated.
HRESULT MakeHandler(IUnknown* pOuter, REFIID riid, void** ppv);
HRESULT MakeStandaloneHandler(REFIID riid, void** ppv);
HRESULT MakeAggregatedHandler(IUnknown* pOuter, REFIID riid, void** ppv);
