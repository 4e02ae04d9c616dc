// Small helpers shared by the server and handler tests.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <string>

// Holds one reference and releases it.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* p) : m_p(p) {}
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For out parameters; releases what was held.
    void** Receive() {
        Reset();
        return reinterpret_cast<void**>(&m_p);
    }
    T** Out() {
        Reset();
        return &m_p;
    }
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    void Reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }

private:
    T* m_p = nullptr;
};

// The object's count as its AddRef/Release report it.
inline ULONG RefCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

// The identity of whatever object p belongs to (no reference kept).
inline IUnknown* Identity(IUnknown* p) {
    IUnknown* pUnk = nullptr;
    if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)))) return nullptr;
    pUnk->Release();
    return pUnk;
}

// The folder of the running test program, with a trailing backslash.
inline std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}
