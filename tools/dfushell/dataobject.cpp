/*
 * Builds an in-memory IDataObject that carries a list of files as a DROPFILES block, the form in
 * which the shell hands a selection to IShellExtInit::Initialize. MakeDropDataObject packs the
 * header and the wide names into one byte vector and gives it, with one clipboard format, to the
 * class above it. The class answers QueryGetData only for that format, an HGLOBAL medium and
 * DVASPECT_CONTENT, and GetData goes through that same check before copying the bytes into a fresh
 * global block. The object starts with one reference, which the caller receives; Release deletes
 * it when the count reaches zero.
 */
#include "dataobject.h"

#include "base/own.h"

#include <shlobj.h>
#include <shellapi.h>

#include <cstring>
#include <new>

namespace {

// Adapts GlobalFree to UniqueHGlobal's deleter by dropping its result; it frees a block that
// GetData allocated but could not hand over, such as when locking fails.
void FreeGlobal(HGLOBAL h) { GlobalFree(h); }
using UniqueHGlobal = UniqueAny<HGLOBAL, FreeGlobal, own_detail::NotNull<HGLOBAL>>;

class CDropDataObject final : public IDataObject {
public:
    // Takes the packed bytes by move; cf is the only format this object answers for.
    CDropDataObject(std::vector<BYTE> drop, CLIPFORMAT cf) : m_drop(std::move(drop)), m_cf(cf) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Both interfaces return the same pointer, so every QueryInterface for IUnknown yields one
        // identity.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDataObject)) return E_NOINTERFACE;
        *ppv = static_cast<IDataObject*>(this);
        AddRef();
        return S_OK;
    }
    // Interlocked, so AddRef and Release calls from different threads cannot lose a count.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_nRefs)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&m_nRefs);
        // The object must have been made with new, as MakeDropDataObject does.
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    STDMETHODIMP GetData(FORMATETC* pFormat, STGMEDIUM* pMedium) override {
        if (!pFormat || !pMedium) return E_INVALIDARG;
        // Any result other than S_OK, including a success code, ends the call with that result.
        HRESULT hr = QueryGetData(pFormat);
        if (hr != S_OK) return hr;
        // Every call hands out its own copy: the receiver releases the medium.
        UniqueHGlobal block(GlobalAlloc(GMEM_MOVEABLE, m_drop.size()));
        // m_drop holds at least the DROPFILES header and one terminator, so the requested size is
        // never zero.
        if (!block) return E_OUTOFMEMORY;
        {
            GlobalLockScope lock(block.get());
            // Returning here lets block free the allocation, so nothing leaks when locking fails.
            if (!lock.get()) return E_OUTOFMEMORY;
            std::memcpy(lock.get(), m_drop.data(), m_drop.size());
        }
        pMedium->tymed = TYMED_HGLOBAL;
        pMedium->hGlobal = block.release();  // the medium's owner frees it now
        // With no release object, the receiver frees the block itself with GlobalFree through
        // ReleaseStgMedium.
        pMedium->pUnkForRelease = nullptr;
        return S_OK;
    }
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryGetData(FORMATETC* pFormat) override {
        if (!pFormat) return E_INVALIDARG;
        // The format is checked first, so a request wrong in both format and medium gets
        // DV_E_FORMATETC.
        if (pFormat->cfFormat != m_cf) return DV_E_FORMATETC;
        // tymed is a bit mask: a caller may accept several media, as long as TYMED_HGLOBAL is
        // among them.
        if (!(pFormat->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        if (pFormat->dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        return S_OK;
    }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC* pOut) override {
        if (pOut) pOut->ptd = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        // Only the get direction has a list; SetData is not implemented, so there is nothing to
        // enumerate for setting.
        if (dwDirection != DATADIR_GET) return E_NOTIMPL;
        // The same single entry that QueryGetData accepts; lindex -1 asks for all of the content.
        FORMATETC format = {m_cf, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        return SHCreateStdEnumFmtEtc(1, &format, ppEnum);
    }
    STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
    STDMETHODIMP DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    // Starts at 1 for the reference that MakeDropDataObject hands to its caller.
    LONG volatile m_nRefs = 1;
    std::vector<BYTE> m_drop;
    CLIPFORMAT m_cf;
};

}  // namespace

// Packs files into a DROPFILES block and wraps it in a new data object; on success *ppDataObject
// owns one reference.
HRESULT MakeDropDataObject(const std::vector<std::wstring>& files, IDataObject** ppDataObject, CLIPFORMAT cf) {
    if (!ppDataObject) return E_POINTER;
    *ppDataObject = nullptr;
    // String growth, the vector and new can all throw std::bad_alloc; each becomes E_OUTOFMEMORY.
    try {
        // DROPFILES, then each name with its terminator, then one more terminator.
        std::wstring names;
        for (const std::wstring& f : files) {
            names += f;
            names += L'\0';
        }
        // For {L"C:\\a.dfu"} names ends as 8 characters, a terminator and the final terminator, 10
        // wchar_t in all; an empty list leaves only the final terminator.
        names += L'\0';
        std::vector<BYTE> drop(sizeof(DROPFILES) + names.size() * sizeof(wchar_t));
        DROPFILES header = {};
        // pFiles is the offset of the names from the start of the block, and they begin right
        // after the header.
        header.pFiles = sizeof(DROPFILES);
        // Marks the names as UTF-16, matching the wchar_t bytes copied below.
        header.fWide = TRUE;
        std::memcpy(drop.data(), &header, sizeof header);
        std::memcpy(drop.data() + sizeof header, names.data(), names.size() * sizeof(wchar_t));
        *ppDataObject = new CDropDataObject(std::move(drop), cf);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
