/*
 * Answers QueryInterface for every object from a static table ending at a zero kind. It returns
 * the interface found at that entry's byte offset inside the object, with one reference added.
 */
#include "server/lookup.h"

#include <cstring>

HRESULT LookUpInterface(void* pObject, const InterfaceMapEntry* pTable, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const InterfaceMapEntry* pFound = nullptr;
    // IUnknown skips the search and always takes the first entry, so every route to IUnknown
    // yields one pointer.
    if (std::memcmp(&riid, &IID_IUnknown, sizeof(IID)) == 0) {
        pFound = pTable;
    } else {
        for (const InterfaceMapEntry* p = pTable; p->kind != 0; ++p) {
            if (std::memcmp(&riid, p->pInterfaceId, sizeof(IID)) == 0) {
                pFound = p;
                break;
            }
        }
        if (!pFound) return E_NOINTERFACE;
    }
    IUnknown* pInterface = reinterpret_cast<IUnknown*>(static_cast<char*>(pObject) + pFound->offset);
    pInterface->AddRef();
    *ppv = pInterface;
    return S_OK;
}
