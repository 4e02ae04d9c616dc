// The engine's lists of ports and devices across its C boundary: the names
// of a CStringList joined into one block the caller frees through the
// engine. Inline, so that the engine and its test double join them alike.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "classlib/afx.h"
#include "engine/ostrel.h"
#include "engine/ostrel_report.h"

namespace ostrel_detail {

// The names joined; an empty list when out of memory.
inline void JoinNames(CStringList& names, OstrelNameList* pList) {
    pList->nNames = 0;
    pList->pszNames = nullptr;
    size_t nChars = 0;
    for (POSITION pos = names.GetHeadPosition(); pos;) nChars += static_cast<size_t>(names.GetNext(pos).GetLength()) + 1;
    if (nChars == 0) return;
    auto* p = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, nChars * sizeof(wchar_t)));
    if (!p) return;
    wchar_t* q = p;
    for (POSITION pos = names.GetHeadPosition(); pos;) {
        const CString& name = names.GetNext(pos);
        std::memcpy(q, name.GetString(), static_cast<size_t>(name.GetLength()) * sizeof(wchar_t));
        q += name.GetLength();
        *q++ = L'\0';
    }
    pList->nNames = static_cast<uint32_t>(names.GetCount());
    pList->pszNames = p;
}

}  // namespace ostrel_detail

inline int ListNames(std::uint32_t nKind, OstrelNameList* pList) {
    if (!pList) return OSTREL_REPORT_NULL;
    if (nKind != OSTREL_LIST_SERIAL_PORTS && nKind != OSTREL_LIST_DFU_DEVICES) return OSTREL_REPORT_BAD_FLAGS;
    CStringList names;
    try {
        if (nKind == OSTREL_LIST_SERIAL_PORTS) Ostrel::GetCOMPortNames(names);
        else Ostrel::GetUSBDeviceNames(names);
    } catch (...) {
        // Out of memory: an empty list crosses the boundary, nothing else.
        names.RemoveAll();
    }
    ostrel_detail::JoinNames(names, pList);
    return OSTREL_REPORT_FILLED;
}

inline void FreeNameList(OstrelNameList* pList) {
    if (!pList || !pList->pszNames) return;
    HeapFree(GetProcessHeap(), 0, pList->pszNames);  // allocated by JoinNames
    pList->pszNames = nullptr;
    pList->nNames = 0;
}
