// The class object: its CreateInstance calls the creator that the object map
// row names, so it serves any class of the server.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <new>
#include <utility>

#include "server/module.h"

// Creates the class object and queries it for riid; the creator is what its
// CreateInstance will call. E_OUTOFMEMORY when it cannot be made.
HRESULT MakeHandlerFactory(InstanceCreator pfnMakeInstance, REFIID riid, void** ppv);

// Creates an object of class T (reference count 0) and queries it for riid;
// the object is deleted again when the query fails. E_OUTOFMEMORY when it
// cannot be made.
template <class T, class... Args>
HRESULT MakeObject(REFIID riid, void** ppv, Args&&... args) {
    T* pObject = nullptr;
    try {
        pObject = new T(std::forward<Args>(args)...);
    } catch (...) {
        if (ppv) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = pObject->QueryInterface(riid, ppv);
    if (hr != S_OK) delete pObject;
    return hr;
}
