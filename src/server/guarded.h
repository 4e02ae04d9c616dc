// Every operation that COM, the shell or an installer calls goes through
// GuardedCall: no C++ exception may leave it (the caller cannot catch it and
// its process would end; the class library's strings and lists throw
// std::bad_alloc when memory runs out), and a failing HRESULT leaves one trace
// line naming the operation.
#pragma once

#include <windows.h>

#include <new>

#include "base/trace.h"

template <class Body>
HRESULT GuardedCall(const wchar_t* pszFunction, Body&& body) noexcept {
    HRESULT hr;
    try {
        hr = body();
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_FAIL;
    }
    return Traced(pszFunction, hr);
}
