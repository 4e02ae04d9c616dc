// The COM server frame. Most tests load the Pellarin.DLL beside this program
// (bound to the engine double there) and use it as COM does; each test loads
// it afresh, so each starts with a new module. The module record's own rules
// are tested on a record of the test's own, with an object map of test classes.
#include "classlib/afx.h"
#include "server/module.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/com_test.h"
#include "common/dll.h"
#include "common/engine_double/engine_double.h"
#include "common/files.h"
#include "common/product.h"
#include "common/scratch.h"

namespace {

const CLSID kUnknownClsid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// The Pellarin.DLL beside this program, bound to the engine double there.
class Server : public ServerDll {
public:
    Server() : ServerDll(ProgramFolder() + L"Pellarin.DLL") {}
};

class LoadedServer : public ::testing::Test {
protected:
    void SetUp() override {
        m_nInitCallsBefore = EngineInitCalls();
        m_server = std::make_unique<Server>();
        ASSERT_TRUE(m_server->Loaded());
    }
    void TearDown() override {
        m_server.reset();
        // Unloaded for real, so that the next test starts a new module.
        EXPECT_EQ(GetModuleHandleW((ProgramFolder() + L"Pellarin.DLL").c_str()), nullptr);
    }

    ComPtr<IClassFactory> Factory() {
        ComPtr<IClassFactory> cf;
        EXPECT_EQ(m_server->GetClassObject(CLSID_DFUShellExt, IID_IClassFactory, cf.put_void()), S_OK);
        return cf;
    }
    HRESULT CanUnloadNow() { return m_server->CanUnloadNow(); }

    std::unique_ptr<Server> m_server;
    LONG m_nInitCallsBefore = 0;
};

TEST_F(LoadedServer, StartsUnloadableWithTheEngineInitialisedOnce) {
    EXPECT_EQ(CanUnloadNow(), S_OK);
    EXPECT_EQ(EngineInitCalls() - m_nInitCallsBefore, 1);
    // Using the server does not initialise the engine again.
    Factory();
    EXPECT_EQ(EngineInitCalls() - m_nInitCallsBefore, 1);
}

TEST_F(LoadedServer, OneCachedClassObjectThatOffersOnlyIClassFactory) {
    ComPtr<IClassFactory> a = Factory();
    ComPtr<IUnknown> b;
    ASSERT_EQ(m_server->GetClassObject(CLSID_DFUShellExt, IID_IUnknown, b.put_void()), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(a.get()), b.get());

    void* p = reinterpret_cast<void*>(8);
    EXPECT_EQ(m_server->GetClassObject(CLSID_DFUShellExt, IID_IDispatch, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<void*>(8);
    EXPECT_EQ(a->QueryInterface(IID_IPersistFile, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Identity(a.get()), static_cast<IUnknown*>(a.get()));
    // The refusal changed nothing: later requests get the same object.
    EXPECT_EQ(Factory().get(), a.get());

    p = reinterpret_cast<void*>(8);
    EXPECT_EQ(m_server->GetClassObject(kUnknownClsid, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(m_server->GetClassObject(CLSID_DFUShellExt, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(LoadedServer, UnloadingFollowsClientReferencesLocksAndHandlers) {
    {
        ComPtr<IClassFactory> cf = Factory();
        EXPECT_EQ(CanUnloadNow(), S_FALSE);
        // More client references take no further lock.
        cf->AddRef();
        cf->AddRef();
        cf->Release();
        cf->Release();
        EXPECT_EQ(CanUnloadNow(), S_FALSE);
    }
    // Cached but held by no client.
    EXPECT_EQ(CanUnloadNow(), S_OK);

    Factory()->LockServer(TRUE);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    Factory()->LockServer(FALSE);
    EXPECT_EQ(CanUnloadNow(), S_OK);

    // Unmatched calls are not refused: the count goes below zero and back.
    Factory()->LockServer(FALSE);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    Factory()->LockServer(TRUE);
    EXPECT_EQ(CanUnloadNow(), S_OK);

    ComPtr<IContextMenu> menu;
    ASSERT_EQ(Factory()->CreateInstance(nullptr, IID_IContextMenu, menu.put_void()), S_OK);
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    EXPECT_EQ(menu.detach()->Release(), 0u);
    EXPECT_EQ(CanUnloadNow(), S_OK);

    void* p = reinterpret_cast<void*>(8);
    EXPECT_EQ(Factory()->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CanUnloadNow(), S_OK);
    EXPECT_EQ(Factory()->CreateInstance(nullptr, IID_IQueryInfo, nullptr), E_POINTER);
    EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(LoadedServer, OneIdentityThroughEveryInterface) {
    ComPtr<IUnknown> unk;
    ASSERT_EQ(Factory()->CreateInstance(nullptr, IID_IUnknown, unk.put_void()), S_OK);
    const IID* iids[] = {&IID_IDFUShellExt, &IID_IDispatch,    &IID_IShellExtInit,
                         &IID_IContextMenu, &IID_IPersistFile, &IID_IQueryInfo};
    std::vector<ComPtr<IUnknown>> held(std::size(iids));
    ULONG count = RefCount(unk.get());
    for (size_t i = 0; i < std::size(iids); ++i) {
        ASSERT_EQ(unk->QueryInterface(*iids[i], held[i].put_void()), S_OK) << i;
        // Exactly one reference per successful lookup, on the handler's own count.
        EXPECT_EQ(RefCount(unk.get()), ++count);
    }
    for (size_t i = 0; i < std::size(iids); ++i) {
        EXPECT_EQ(Identity(held[i].get()), unk.get()) << i;
        // Every interface reaches every other.
        for (const IID* iid : iids) {
            ComPtr<IUnknown> other;
            EXPECT_EQ(held[i]->QueryInterface(*iid, other.put_void()), S_OK);
        }
    }
    // IDFUShellExt and IDispatch are one interface, and it is the identity.
    EXPECT_EQ(held[0].get(), held[1].get());
    EXPECT_EQ(held[0].get(), unk.get());

    void* p = reinterpret_cast<void*>(8);
    EXPECT_EQ(held[5]->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(held[5]->QueryInterface(IID_IContextMenu, nullptr), E_POINTER);
    EXPECT_EQ(RefCount(unk.get()), count);
}

TEST_F(LoadedServer, AutomationSideAnswersWithoutTypeInformationWhereItNeedsNone) {
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(Factory()->CreateInstance(nullptr, IID_IDispatch, dispatch.put_void()), S_OK);
    UINT count = 7;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(dispatch->GetTypeInfoCount(nullptr), E_POINTER);
    EXPECT_EQ(dispatch->GetTypeInfo(0, 0, nullptr), E_POINTER);
}

// An outer object that aggregates the handler. It passes IPersistFile and
// IContextMenu on to the handler and refuses everything else but IUnknown.
class Outer final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if ((IsEqualIID(riid, IID_IPersistFile) || IsEqualIID(riid, IID_IContextMenu)) && m_pInner)
            return m_pInner->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    STDMETHODIMP_(ULONG) Release() override {
        if (--m_nRefs) return m_nRefs;
        // Guard against re-entry while the inner object goes.
        m_nRefs = 1;
        if (m_pInner) m_nInnerFinalCount = m_pInner->Release();
        delete this;
        return 0;
    }

    ULONG m_nRefs = 1;
    IUnknown* m_pInner = nullptr;
    static ULONG m_nInnerFinalCount;
};
ULONG Outer::m_nInnerFinalCount = 99;

TEST_F(LoadedServer, AggregatedHandlerSharesTheOuterIdentityAndServesWhatTheOuterRefuses) {
    Outer* outer = new Outer;
    void* p = reinterpret_cast<void*>(8);
    EXPECT_EQ(Factory()->CreateInstance(outer, IID_IContextMenu, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);

    ASSERT_EQ(Factory()->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&outer->m_pInner)), S_OK);
    IUnknown* inner = outer->m_pInner;
    EXPECT_EQ(RefCount(inner), 1u);
    EXPECT_EQ(outer->m_nRefs, 1u);  // the outer object is not counted
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    {
        ComPtr<IUnknown> again;
        ASSERT_EQ(inner->QueryInterface(IID_IUnknown, again.put_void()), S_OK);
        EXPECT_EQ(again.get(), inner);
        EXPECT_EQ(RefCount(inner), 2u);
    }

    {
        // Through the outer object, as its clients see it.
        ComPtr<IContextMenu> menu;
        ASSERT_EQ(outer->QueryInterface(IID_IContextMenu, menu.put_void()), S_OK);
        EXPECT_EQ(outer->m_nRefs, 2u);
        EXPECT_EQ(Identity(menu.get()), static_cast<IUnknown*>(outer));
        menu->AddRef();
        EXPECT_EQ(outer->m_nRefs, 3u);
        menu->Release();
        EXPECT_EQ(outer->m_nRefs, 2u);
        EXPECT_EQ(RefCount(inner), 1u);

        // The outer object refuses IQueryInfo; the handler still serves it,
        // with the reference on the outer object.
        ComPtr<IQueryInfo> info;
        ASSERT_EQ(menu->QueryInterface(IID_IQueryInfo, info.put_void()), S_OK);
        EXPECT_EQ(outer->m_nRefs, 3u);
        EXPECT_EQ(Identity(info.get()), static_cast<IUnknown*>(outer));
        void* none = reinterpret_cast<void*>(8);
        EXPECT_EQ(menu->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(outer->m_nRefs, 3u);

        // The contained handler is a working handler.
        ScratchFolder scratch(L"pellarin-aggregate");
        const std::wstring path = scratch.Path(L"aggregated.dfu");
        EXPECT_TRUE(WriteFileBytes(path, "12345"));
        EXPECT_TRUE(SetEngineAnswer(path, "valid=1\nvendor=0ABC"));
        ComPtr<IPersistFile> persist;
        ASSERT_EQ(outer->QueryInterface(IID_IPersistFile, persist.put_void()), S_OK);
        EXPECT_EQ(persist->Load(path.c_str(), STGM_READ), S_OK);
        WCHAR* pTip = nullptr;
        ASSERT_EQ(info->GetInfoTip(0, &pTip), S_OK);
        EXPECT_NE(std::wstring(pTip).find(L"\nSize: \t\t5 bytes\n"), std::wstring::npos);
        EXPECT_NE(std::wstring(pTip).find(L"\nVendor ID: \t0x0ABC"), std::wstring::npos);
        CoTaskMemFree(pTip);
    }
    EXPECT_EQ(outer->m_nRefs, 1u);
    outer->Release();
    EXPECT_EQ(Outer::m_nInnerFinalCount, 0u);
    EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST(ClassObjectRace, TwoThreadsAskingAtOnceGetTheSameObject) {
    // Each round is a new module, so each first request races for the creation.
    for (int round = 0; round < 40; ++round) {
        Server server;
        ASSERT_TRUE(server.Loaded());
        std::atomic<bool> ready{false}, go{false};
        IUnknown* got[2] = {};
        HRESULT hr[2] = {E_FAIL, E_FAIL};
        auto ask = [&](int i) {
            hr[i] = server.GetClassObject(CLSID_DFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&got[i]));
        };
        // This thread is the other asker: two threads on two cores, both
        // spinning until the same instant.
        std::thread other([&] {
            ready = true;
            while (!go.load()) {
            }
            ask(1);
        });
        while (!ready.load()) {
        }
        go = true;
        ask(0);
        other.join();
        ASSERT_EQ(hr[0], S_OK);
        ASSERT_EQ(hr[1], S_OK);
        EXPECT_EQ(got[0], got[1]) << "round " << round;
        got[0]->Release();
        got[1]->Release();
        EXPECT_EQ(server.CanUnloadNow(), S_OK);
    }
}

// ---------------------------------------------------------------------------
// The module record on its own, with test classes in its object map.

std::vector<std::string> g_log;

class LoggedClassObject final : public IUnknown {
public:
    explicit LoggedClassObject(const char* name) : m_name(name) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --m_nRefs;
        g_log.push_back(m_name + " released to " + std::to_string(n));
        if (n == 0) delete this;
        return n;
    }

private:
    std::string m_name;
    ULONG m_nRefs = 0;
};

template <char Name>
HRESULT MakeLogged(InstanceCreator, REFIID riid, void** ppv) {
    return (new LoggedClassObject(std::string(1, Name).c_str()))->QueryInterface(riid, ppv);
}
int g_nFailuresToCome = 0;
HRESULT MakeAfterFailures(InstanceCreator creator, REFIID riid, void** ppv) {
    if (g_nFailuresToCome > 0) {
        --g_nFailuresToCome;
        return E_OUTOFMEMORY;
    }
    return MakeLogged<'F'>(creator, riid, ppv);
}
template <char Name>
void LoggedHook(BOOL bStarting) {
    g_log.push_back(std::string("hook ") + Name + (bStarting ? " on" : " off"));
}
void LoggedCallback(void* pData) { g_log.push_back(std::string("callback ") + static_cast<const char*>(pData)); }

const CLSID kClassA = {0xA, 0, 0, {0}}, kClassB = {0xB, 0, 0, {0}}, kClassC = {0xC, 0, 0, {0}},
            kClassF = {0xF, 0, 0, {0}};

TEST(ServerModule, ShutdownReleasesClassObjectsThenRunsTerminationCallbacksNewestFirst) {
    ObjectMapEntry map[] = {
        {&kClassA, nullptr, MakeLogged<'A'>, nullptr, nullptr, nullptr, nullptr, LoggedHook<'A'>},
        {&kClassB, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, LoggedHook<'B'>},  // not creatable
        {&kClassC, nullptr, MakeLogged<'C'>, nullptr, nullptr, nullptr, nullptr, LoggedHook<'C'>},
        {},
    };
    CServerModule module = {};
    g_log.clear();
    ASSERT_EQ(module.Startup(map, GetModuleHandleW(nullptr)), S_OK);
    EXPECT_EQ(g_log, (std::vector<std::string>{"hook A on", "hook B on", "hook C on"}));

    IUnknown* a = nullptr;
    IUnknown* c = nullptr;
    void* b = reinterpret_cast<void*>(8);
    ASSERT_EQ(module.FetchClassObject(kClassA, IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
    a->Release();  // only the cache holds A now
    ASSERT_EQ(module.FetchClassObject(kClassC, IID_IUnknown, reinterpret_cast<void**>(&c)), S_OK);
    EXPECT_EQ(module.FetchClassObject(kClassB, IID_IUnknown, &b), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(b, nullptr);

    static const char one[] = "one", two[] = "two", three[] = "three";
    for (const char* data : {one, two, three, two})
        EXPECT_EQ(module.AddTerminationCallback(LoggedCallback, const_cast<char*>(data)), S_OK);

    g_log.clear();
    EXPECT_EQ(module.Shutdown(), S_OK);
    EXPECT_EQ(g_log, (std::vector<std::string>{"A released to 0", "hook A off", "hook B off", "C released to 1",
                                               "hook C off", "callback two", "callback three", "callback two",
                                               "callback one"}));
    EXPECT_EQ(map[0].pClassObject, nullptr);
    EXPECT_EQ(map[2].pClassObject, nullptr);
    EXPECT_EQ(module.m_pTerminationList, nullptr);
    // A client that still holds a class object keeps it past the shutdown.
    g_log.clear();
    c->Release();
    EXPECT_EQ(g_log, (std::vector<std::string>{"C released to 0"}));
}

TEST(ServerModule, AClassObjectThatCouldNotBeMadeIsTriedAgain) {
    ObjectMapEntry map[] = {
        {&kClassF, nullptr, MakeAfterFailures, nullptr, nullptr, nullptr, nullptr, nullptr},
        {},
    };
    CServerModule module = {};
    module.Startup(map, GetModuleHandleW(nullptr));
    g_nFailuresToCome = 1;
    void* p = reinterpret_cast<void*>(8);
    EXPECT_EQ(module.FetchClassObject(kClassF, IID_IUnknown, &p), E_OUTOFMEMORY);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(map[0].pClassObject, nullptr);
    ASSERT_EQ(module.FetchClassObject(kClassF, IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, map[0].pClassObject);
    static_cast<IUnknown*>(p)->Release();
    g_log.clear();
    module.Shutdown();
    EXPECT_EQ(g_log, (std::vector<std::string>{"F released to 0"}));
}

// This program's own copy of the export, over its own class library.
TEST(CanUnloadNow, ObjectsOfTheClassLibraryKeepTheModuleAndTheCallersStateReturns) {
    AFX_MODULE_STATE foreign = {GetModuleHandleW(nullptr), GetModuleHandleW(nullptr), 0};
    AFX_MAINTAIN_STATE2 guard(&foreign);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    EXPECT_EQ(AfxGetModuleState(), &foreign);
    AfxOleLockApp();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(AfxGetModuleState(), &foreign);
    AfxOleUnlockApp();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
