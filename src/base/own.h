// Owners for every kind of handle, key, module, string, interface pointer,
// medium and lock that the code holds. Each owner releases on every way out;
// a release written by hand elsewhere is an ownership transfer and says so.
//
// One template serves all plain handle kinds: the release function and the
// "holds nothing" test are template parameters, not a class per file.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <utility>

// A handle of type T released with Close when it is valid by IsValid.
template <class T, auto Close, bool (*IsValid)(T)>
class UniqueAny {
public:
    UniqueAny() = default;
    explicit UniqueAny(T h) : m_h(h) {}
    ~UniqueAny() { reset(); }
    UniqueAny(UniqueAny&& other) noexcept : m_h(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;

    T get() const { return m_h; }
    explicit operator bool() const { return IsValid(m_h); }
    // Gives the handle up without releasing it.
    T release() { return std::exchange(m_h, Empty()); }
    void reset(T h = Empty()) {
        T old = std::exchange(m_h, h);
        if (IsValid(old)) Close(old);
    }
    // Releases what is held and lends the slot to a function that fills it.
    T* put() {
        reset();
        return &m_h;
    }

private:
    static T Empty() { return T{}; }
    T m_h = Empty();
};

namespace own_detail {
template <class T>
bool NotNull(T h) { return h != nullptr; }
// CreateFile answers INVALID_HANDLE_VALUE, most other calls null.
inline bool ValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
inline void ReleaseKey(HKEY h) { RegCloseKey(h); }
inline void ReleaseModule(HMODULE h) { FreeLibrary(h); }
inline void ReleaseLocal(HLOCAL h) { LocalFree(h); }
inline void ReleaseHandle(HANDLE h) { CloseHandle(h); }
inline void ReleaseFind(HANDLE h) { FindClose(h); }
inline void ReleaseCoTaskMem(wchar_t* p) { CoTaskMemFree(p); }
inline void ReleaseFont(HFONT h) { DeleteObject(h); }
}  // namespace own_detail

using UniqueHandle = UniqueAny<HANDLE, own_detail::ReleaseHandle, own_detail::ValidHandle>;
// A FindFirstFile search, ended with FindClose.
using UniqueFindHandle = UniqueAny<HANDLE, own_detail::ReleaseFind, own_detail::ValidHandle>;
// Predefined root keys are never held: they are not this code's to close.
using UniqueHKey = UniqueAny<HKEY, own_detail::ReleaseKey, own_detail::NotNull<HKEY>>;
using UniqueHModule = UniqueAny<HMODULE, own_detail::ReleaseModule, own_detail::NotNull<HMODULE>>;
using UniqueHLocal = UniqueAny<HLOCAL, own_detail::ReleaseLocal, own_detail::NotNull<HLOCAL>>;
using UniqueBstr = UniqueAny<BSTR, SysFreeString, own_detail::NotNull<BSTR>>;
// A string the system handed over in COM task memory (a known folder's path,
// a shell item's name).
using UniqueCoTaskString = UniqueAny<wchar_t*, own_detail::ReleaseCoTaskMem, own_detail::NotNull<wchar_t*>>;
using UniqueHFont = UniqueAny<HFONT, own_detail::ReleaseFont, own_detail::NotNull<HFONT>>;

// A COM interface pointer holding one reference.
template <class I>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(I* p) : m_p(p) {  // adds a reference, as a copy does
        if (m_p) m_p->AddRef();
    }
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr& other) : ComPtr(other.m_p) {}
    ComPtr(ComPtr&& other) noexcept : m_p(other.detach()) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }

    I* get() const { return m_p; }
    I* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void reset() {
        if (I* p = std::exchange(m_p, nullptr)) p->Release();
    }
    // Takes over a reference that the caller already owns.
    void attach(I* p) {
        reset();
        m_p = p;
    }
    // Hands the reference to the caller.
    I* detach() { return std::exchange(m_p, nullptr); }
    I** put() {
        reset();
        return &m_p;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    template <class J>
    HRESULT query(REFIID riid, ComPtr<J>& out) const {
        return m_p ? m_p->QueryInterface(riid, out.put_void()) : E_POINTER;
    }

private:
    I* m_p = nullptr;
};

// A storage medium that a data object handed over.
class UniqueStgMedium {
public:
    UniqueStgMedium() = default;
    ~UniqueStgMedium() { reset(); }
    UniqueStgMedium(const UniqueStgMedium&) = delete;
    UniqueStgMedium& operator=(const UniqueStgMedium&) = delete;

    const STGMEDIUM& get() const { return m_medium; }
    void reset() {
        if (m_medium.tymed != TYMED_NULL) ReleaseStgMedium(&m_medium);
        m_medium = {};
    }
    STGMEDIUM* put() {
        reset();
        return &m_medium;
    }

private:
    STGMEDIUM m_medium = {};  // TYMED_NULL: nothing held
};

// A global memory block locked for the scope.
class GlobalLockScope {
public:
    explicit GlobalLockScope(HGLOBAL hGlobal) : m_hGlobal(hGlobal), m_pData(GlobalLock(hGlobal)) {}
    ~GlobalLockScope() {
        if (m_pData) GlobalUnlock(m_hGlobal);
    }
    GlobalLockScope(const GlobalLockScope&) = delete;
    GlobalLockScope& operator=(const GlobalLockScope&) = delete;
    void* get() const { return m_pData; }

private:
    HGLOBAL m_hGlobal;
    void* m_pData;
};

// A critical section held for the scope.
class CriticalSectionScope {
public:
    explicit CriticalSectionScope(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
    ~CriticalSectionScope() { LeaveCriticalSection(&m_cs); }
    CriticalSectionScope(const CriticalSectionScope&) = delete;
    CriticalSectionScope& operator=(const CriticalSectionScope&) = delete;

private:
    CRITICAL_SECTION& m_cs;
};

// Runs a function when the scope ends, unless dismissed.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : m_f(std::move(f)) {}
    ~ScopeExit() {
        if (m_bArmed) m_f();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void dismiss() { m_bArmed = false; }

private:
    F m_f;
    bool m_bArmed = true;
};
