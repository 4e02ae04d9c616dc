// The type-information holder's name cache and its clean-up, on the type
// information of IDFUShellExt read straight from the DLL's type library.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include "server/typeinfo.h"

#include "common/files.h"
#include "common/product.h"

namespace {

// Stands in for the holder's type information: counts the name look-ups that
// reach it and forwards them to the real one.
class CountingTypeInfo : public ITypeInfo {
public:
    // Only GetIDsOfNames is forwarded to pReal. No reference is taken on it, so the fixture keeps
    // its own until TearDown.
    explicit CountingTypeInfo(ITypeInfo* pReal) : m_pReal(pReal) {}
    virtual ~CountingTypeInfo() = default;
    // lookups counts the GetIDsOfNames calls that get past the holder's cache. lastNameCount keeps
    // the count of the latest call, which shows whether a request was passed on whole or in part.
    int lookups = 0;
    UINT lastNameCount = 0;
    // refs starts at 1 and Release never deletes, because the fixture owns the object and deletes
    // it itself. Tests read refs to see what the holder took or gave back.
    LONG refs = 1;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = (riid == IID_IUnknown || riid == IID_ITypeInfo) ? this : nullptr;
        if (*ppv) AddRef();
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        ++lookups;
        lastNameCount = count;
        return m_pReal->GetIDsOfNames(names, count, ids);
    }
    // The name-mapping tests never reach these methods, so they return E_NOTIMPL or do nothing.
    STDMETHODIMP GetTypeAttr(TYPEATTR**) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
    STDMETHODIMP GetFuncDesc(UINT, FUNCDESC**) override { return E_NOTIMPL; }
    STDMETHODIMP GetVarDesc(UINT, VARDESC**) override { return E_NOTIMPL; }
    STDMETHODIMP GetNames(MEMBERID, BSTR*, UINT, UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetRefTypeOfImplType(UINT, HREFTYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP GetImplTypeFlags(UINT, INT*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(PVOID, MEMBERID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDocumentation(MEMBERID, BSTR*, BSTR*, DWORD*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetRefTypeInfo(HREFTYPE, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP AddressOfMember(MEMBERID, INVOKEKIND, PVOID*) override { return E_NOTIMPL; }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID, PVOID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetMops(MEMBERID, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetContainingTypeLib(ITypeLib**, UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR*) override {}
    STDMETHODIMP_(void) ReleaseFuncDesc(FUNCDESC*) override {}
    STDMETHODIMP_(void) ReleaseVarDesc(VARDESC*) override {}

private:
    ITypeInfo* m_pReal;
};

class NameCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, LoadTypeLib((ProgramFolder() + L"Pellarin.DLL").c_str(), &m_pLib));
        ASSERT_EQ(S_OK, m_pLib->GetTypeInfoOfGuid(IID_IDFUShellExt, &m_pReal));
        // The cache is built from the real type information before the counting wrapper is put in.
        // Building is therefore not counted, and only lookups that bypass the cache reach
        // m_pCounting.
        m_holder.BuildNameCache(m_pReal);
        m_pCounting = new CountingTypeInfo(m_pReal);
        // The pointer is set without AddRef. The wrapper's starting count of 1 stands for the
        // holder's reference, which ClearTypeInfo gives back.
        m_holder.m_pTypeInfo = m_pCounting;
    }
    void TearDown() override {
        // The holder is cleared before the wrapper is deleted, so its reference is dropped while
        // the object still exists.
        TypeInfoHolder::ClearTypeInfo(&m_holder);
        delete m_pCounting;
        if (m_pReal) m_pReal->Release();
        if (m_pLib) m_pLib->Release();
    }

    // The real type information is asked directly, past both holder and counter, so expected ids
    // come from the same source. An unknown name leaves DISPID_UNKNOWN.
    DISPID RealId(const wchar_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        m_pReal->GetIDsOfNames(names, 1, &id);
        return id;
    }

    TypeInfoHolder m_holder = {&IID_IDFUShellExt, &LIBID_PELLARINLib, 1, 0, nullptr, nullptr, 0};
    ITypeLib* m_pLib = nullptr;
    ITypeInfo* m_pReal = nullptr;
    CountingTypeInfo* m_pCounting = nullptr;
};

TEST_F(NameCache, HoldsOneEntryPerFunctionOfTheType) {
    // IDFUShellExt has IDispatch's seven operations and none of its own.
    ASSERT_EQ(7, m_holder.m_nNameCount);
    ASSERT_NE(nullptr, m_holder.m_pNameCache);
    EXPECT_STREQ(L"QueryInterface", m_holder.m_pNameCache[0].name);
    // "QueryInterface" has 14 characters, so the cached length excludes the terminating null.
    EXPECT_EQ(14, m_holder.m_pNameCache[0].length);
    EXPECT_STREQ(L"Invoke", m_holder.m_pNameCache[6].name);
    EXPECT_EQ(RealId(L"Invoke"), m_holder.m_pNameCache[6].dispid);
}

TEST_F(NameCache, ExactNamesAreAnsweredWithoutTheTypeInformation) {
    // Writable arrays are used because LPOLESTR points to non-const characters.
    wchar_t a[] = L"Invoke", b[] = L"QueryInterface";
    LPOLESTR names[] = {a, b};
    DISPID ids[2] = {0, 0};
    EXPECT_EQ(S_OK, m_holder.MapNames(names, 2, 0, ids));
    EXPECT_EQ(0, m_pCounting->lookups);
    EXPECT_EQ(RealId(L"Invoke"), ids[0]);
    EXPECT_EQ(RealId(L"QueryInterface"), ids[1]);
}

TEST_F(NameCache, ANameDifferingInCaseGoesToTheTypeInformation) {
    wchar_t a[] = L"iNVOKE";
    LPOLESTR names[] = {a};
    DISPID ids[1] = {0};
    EXPECT_EQ(S_OK, m_holder.MapNames(names, 1, 0, ids));
    EXPECT_EQ(1, m_pCounting->lookups);
    EXPECT_EQ(RealId(L"Invoke"), ids[0]);
}

TEST_F(NameCache, AnUncachedNameSendsTheWholeRequestToTheTypeInformation) {
    // A member with one of its parameters: the parameter's name is not cached.
    wchar_t a[] = L"Invoke", b[] = L"wFlags";
    LPOLESTR names[] = {a, b};
    DISPID expected[2] = {0, 0};
    // The expected ids come from one real two-name call, so the parameter's id is numbered exactly
    // as the type information numbers it within that member.
    ASSERT_EQ(S_OK, m_pReal->GetIDsOfNames(names, 2, expected));
    DISPID ids[2] = {0, 0};
    EXPECT_EQ(S_OK, m_holder.MapNames(names, 2, 0, ids));
    EXPECT_EQ(1, m_pCounting->lookups);
    // A count of 2 shows the holder passes both names in one call, not only the one it could not
    // answer.
    EXPECT_EQ(2u, m_pCounting->lastNameCount);
    EXPECT_EQ(expected[0], ids[0]);
    EXPECT_EQ(expected[1], ids[1]);
}

TEST_F(NameCache, AnUnknownNameFailsAsTheTypeInformationSays) {
    wchar_t a[] = L"Download";
    LPOLESTR names[] = {a};
    DISPID ids[1] = {0};
    EXPECT_EQ(DISP_E_UNKNOWNNAME, m_holder.MapNames(names, 1, 0, ids));
    EXPECT_EQ(1, m_pCounting->lookups);
}

TEST_F(NameCache, NoNamesWriteNothing) {
    // This sentinel must survive, because a zero count writes no ids.
    DISPID ids[1] = {12345};
    EXPECT_EQ(S_OK, m_holder.MapNames(nullptr, 0, 0, ids));
    EXPECT_EQ(12345, ids[0]);
    EXPECT_EQ(0, m_pCounting->lookups);
}

TEST_F(NameCache, ClearingReleasesTheTypeInformationOnceHoweverOftenItRuns) {
    // refs is read before clearing. Two clears must lower it by exactly one, so the second clear,
    // and TearDown's, find nothing left to release.
    const LONG refs = m_pCounting->refs;
    TypeInfoHolder::ClearTypeInfo(&m_holder);
    TypeInfoHolder::ClearTypeInfo(&m_holder);
    EXPECT_EQ(refs - 1, m_pCounting->refs);
    EXPECT_EQ(nullptr, m_holder.m_pTypeInfo);
    EXPECT_EQ(nullptr, m_holder.m_pNameCache);
    EXPECT_EQ(0, m_holder.m_nNameCount);
}

TEST_F(NameCache, CopiesHandOutANewReference) {
    ITypeInfo* pCopy = nullptr;
    const LONG refs = m_pCounting->refs;
    // The copy is the same object with one added reference, and it is released here so refs
    // returns to what TearDown expects.
    EXPECT_EQ(S_OK, m_holder.CopyTypeInfo(0, &pCopy));
    EXPECT_EQ(m_pCounting, pCopy);
    EXPECT_EQ(refs + 1, m_pCounting->refs);
    pCopy->Release();
}

}  // namespace
