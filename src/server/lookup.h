// Static interface tables and the one lookup that answers QueryInterface for
// every object of the server.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>

struct InterfaceMapEntry {
    const IID* pInterfaceId;
    DWORD offset;  // from the object's start to the interface
    DWORD kind;    // kInterfaceAtOffset, or 0 in the terminating entry
};

constexpr DWORD kInterfaceAtOffset = 1;

// S_OK with the interface and one reference added through it; E_POINTER for a
// null out pointer; E_NOINTERFACE (out pointer null) when the table lacks it.
// Every IUnknown request is answered by the table's first entry, which makes
// that entry the object's COM identity.
HRESULT LookUpInterface(void* pObject, const InterfaceMapEntry* pTable, REFIID riid, void** ppv);

// Where interface I lies inside an object of class T. The probe address is
// arbitrary but not null, so the cast adjusts it without a null test.
template <class I, class T>
DWORD InterfaceOffset() {
    constexpr std::uintptr_t kProbe = 0x10000;
    T* pObject = reinterpret_cast<T*>(kProbe);
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(static_cast<I*>(pObject)) - kProbe);
}
