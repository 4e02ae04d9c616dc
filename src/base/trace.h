// Failures leave a trace: one line on the debugger's output (OutputDebugStringW)
// naming the module, the function and the HRESULT, so that a tip or menu that
// does not appear on someone's machine can be diagnosed with a debug viewer.
// Nothing is written on success.
#pragma once

#include <windows.h>

// Writes "MODULE: FUNCTION failed: 0xHRESULT".
void TraceFailure(const wchar_t* pszFunction, HRESULT hr) noexcept;

// Returns hr, after tracing it when it is a failure.
inline HRESULT Traced(const wchar_t* pszFunction, HRESULT hr) noexcept {
    if (FAILED(hr)) TraceFailure(pszFunction, hr);
    return hr;
}
