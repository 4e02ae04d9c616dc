// COM helpers for tests that hold interfaces: ComPtr is the product's own
// (base/own.h); these look at an object's count and identity.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "base/own.h"

// The object's count as its AddRef/Release report it.
inline ULONG RefCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// The identity of whatever object p belongs to (no reference kept).
inline IUnknown* Identity(IUnknown* p) {
    ComPtr<IUnknown> unknown;
    if (FAILED(p->QueryInterface(IID_IUnknown, unknown.put_void()))) return nullptr;
    return unknown.get();
}
