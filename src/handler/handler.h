// DFUShellExt: the module's one COM class, the info-tip and context-menu
// handler for .dfu files.
#pragma once

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "classlib/afx.h"
#include "server/module.h"

struct InterfaceMapEntry;

// The five interface pointers come first, in this order; the first answers for
// IDFUShellExt, IDispatch and IUnknown. IDFUShellExt is a dual interface with
// no operations beyond IDispatch's, so IDispatch serves as its vtable.
//
// The IUnknown operations are left to the two concrete kinds: the standalone
// handler counts its own references, the contained one delegates to its outer
// object.
class DFUShellExt : public IDispatch,
                    public IShellExtInit,
                    public IContextMenu,
                    public IPersistFile,
                    public IQueryInfo {
public:
    DFUShellExt();
    virtual ~DFUShellExt();
    DFUShellExt(const DFUShellExt&) = delete;
    DFUShellExt& operator=(const DFUShellExt&) = delete;

    // IDispatch, served from the type library (no module-state guard).
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                        VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // IShellExtInit
    STDMETHODIMP Initialize(PCIDLIST_ABSOLUTE pidlFolder, IDataObject* pdtobj, HKEY hkeyProgID) override;

    // IContextMenu
    STDMETHODIMP QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                  UINT uFlags) override;
    STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO* pici) override;
    STDMETHODIMP GetCommandString(UINT_PTR idCmd, UINT uType, UINT* pReserved, CHAR* pszName,
                                  UINT cchMax) override;

    // IPersistFile
    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    STDMETHODIMP IsDirty() override;
    STDMETHODIMP Load(LPCOLESTR pszFileName, DWORD dwMode) override;
    STDMETHODIMP Save(LPCOLESTR pszFileName, BOOL fRemember) override;
    STDMETHODIMP SaveCompleted(LPCOLESTR pszFileName) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName) override;

    // IQueryInfo
    STDMETHODIMP GetInfoTip(DWORD dwFlags, WCHAR** ppwszTip) override;
    STDMETHODIMP GetInfoFlags(DWORD* pdwFlags) override;

    // Full path of Quenwick.exe beside this DLL when it exists, else empty.
    static CString GetWizardPath();

    // IDFUShellExt, IDispatch, IShellExtInit, IContextMenu, IPersistFile, IQueryInfo.
    static const InterfaceMapEntry s_InterfaceMap[];

    // Read by tests.
    const CString& FileName() const { return m_strFileName; }
    const CStringList& CommandLines() const { return m_lstCommandLines; }
    const CStringList& HelpTexts() const { return m_lstHelpTexts; }

protected:
    union {
        LONG m_nRefs;        // standalone handler: its reference count
        IUnknown* m_pOuter;  // contained handler: the outer object, not counted
    };
    CString m_strFileName;
    CStringList m_lstCommandLines{10};
    CStringList m_lstHelpTexts{10};
};

// Creates one handler: standalone without an outer object, else aggregated.
HRESULT MakeHandler(IUnknown* pOuter, REFIID riid, void** ppv);
HRESULT MakeStandaloneHandler(REFIID riid, void** ppv);
HRESULT MakeAggregatedHandler(IUnknown* pOuter, REFIID riid, void** ppv);

// The class's row for the DLL's object map.
extern const ObjectMapEntry kDFUShellExtEntry;
