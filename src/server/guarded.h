// No C++ exception may leave an operation that COM or the shell calls: the
// caller cannot catch it and its process would end. The class library's
// strings and lists throw std::bad_alloc when memory runs out.
#pragma once

#include <windows.h>

#include <new>

template <class Body>
HRESULT GuardedCall(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
