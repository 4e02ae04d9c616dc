// The context menu and the wizard's start, driven the way the shell drives a
// handler: Pellarin.DLL is loaded from build/bin/menu-double, where it sits
// beside Quenwick.exe and a test double of Ostrel.dll whose files, ports and
// devices these tests choose.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/guids.h"

namespace {

// This must match the warning box title exactly, because FindWindowW compares the whole title.
const wchar_t kBoxTitle[] = L"Marivex Device Firmware Upgrade Wizard";
const wchar_t kPlainMenu[] = L"Download to Halvik Marivex";

// Returns the folder of this executable with its trailing backslash.
std::wstring ExeFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path);
    return s.substr(0, s.rfind(L'\\') + 1);
}

// Converts one UTF-8 log line to UTF-16. An empty input gives n = 0 and an empty result.
std::wstring Utf16(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// A minimal owner of one COM reference. Release is called on destruction, and copying is deleted
// so that only one Ref ever releases p. Callers fill p by passing &p as an out-parameter while it
// is still null.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
};

// A data object with one file in CF_HDROP form, as the shell hands a selection over.
class DropData : public IDataObject {
public:
    // The file name is stored and written out each time GetData is called.
    explicit DropData(std::wstring file) : m_file(std::move(file)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDataObject) {
            *ppv = static_cast<IDataObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_nRefs; }
    // The count never reaches a delete: the object lives on the caller's stack and must outlive
    // every reference it hands out.
    STDMETHODIMP_(ULONG) Release() override { return --m_nRefs; }  // lives on the stack
    STDMETHODIMP GetData(FORMATETC* pfe, STGMEDIUM* pmed) override {
        // Only CF_HDROP in global memory is served; any other request gets DV_E_FORMATETC.
        if (pfe->cfFormat != CF_HDROP || !(pfe->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
        // The block holds the DROPFILES header, the name, and two terminators: one ends the name
        // and one ends the list. For example, an 8-character name takes the header plus 10 UTF-16
        // units. The zero-initialised memory supplies both terminators, because memcpy copies only
        // the characters.
        size_t cb = sizeof(DROPFILES) + (m_file.size() + 2) * sizeof(wchar_t);
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, cb);
        auto* drop = static_cast<DROPFILES*>(GlobalLock(h));
        // pFiles is the offset from the start of the structure to the list, which begins right
        // after the header. fWide marks the names as UTF-16.
        drop->pFiles = sizeof(DROPFILES);
        drop->fWide = TRUE;
        memcpy(drop + 1, m_file.c_str(), m_file.size() * sizeof(wchar_t));
        GlobalUnlock(h);
        pmed->tymed = TYMED_HGLOBAL;
        pmed->hGlobal = h;
        // With no pUnkForRelease, the receiver owns hGlobal and frees it when it releases the
        // medium.
        pmed->pUnkForRelease = nullptr;
        return S_OK;
    }
    // Every other method returns E_NOTIMPL.
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP DUnadvise(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

private:
    std::wstring m_file;
    // The count starts at 1 for the creator's own reference.
    ULONG m_nRefs = 1;
};

// The DLL under test and the engine double it was bound to.
struct Products {
    // This is the folder holding the DLL, the wizard and the log, with a trailing backslash.
    std::wstring folder;
    HMODULE hDll = nullptr;
    // This entry point and the five double controls below are looked up by name once per suite in
    // SetUpTestSuite.
    HRESULT(STDAPICALLTYPE* pfnGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
    void (*Reset)() = nullptr;
    void (*SetFile)(BOOL, const wchar_t*) = nullptr;
    void (*AddPort)(const wchar_t*) = nullptr;
    void (*AddDevice)(const wchar_t*) = nullptr;
    LONG (*Validations)() = nullptr;
};
// This state is shared by every test in the file and filled once, before the first test runs.
Products g;

struct MenuItem {
    UINT id;
    std::wstring text;
    // Equality lets EXPECT_EQ compare whole menus, and PrintTo lets gtest print them. PrintTo
    // narrows each unit of the text, which is readable for ASCII only.
    bool operator==(const MenuItem& o) const { return id == o.id && text == o.text; }
};
void PrintTo(const MenuItem& m, std::ostream* os) {
    *os << m.id << ":" << std::string(m.text.begin(), m.text.end());
}

// Reads the id and text of each item by position. A text is cut to 255 units.
std::vector<MenuItem> ReadMenu(HMENU h) {
    std::vector<MenuItem> items;
    for (int i = 0, n = GetMenuItemCount(h); i < n; ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW mii = {sizeof mii};
        mii.fMask = MIIM_ID | MIIM_STRING;
        mii.dwTypeData = text;
        mii.cch = 256;
        // TRUE makes i a position rather than an item identifier.
        GetMenuItemInfoW(h, static_cast<UINT>(i), TRUE, &mii);
        items.push_back({mii.wID, text});
    }
    return items;
}

class MenuTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The handler is created and driven on this thread, so a single-threaded apartment is
        // entered here.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        g.folder = ExeFolder() + L"menu-double\\";
        // The DLL's own folder is searched for its imports, so it binds the double.
        g.hDll = LoadLibraryExW((g.folder + L"Pellarin.DLL").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(g.hDll, nullptr) << GetLastError();
        g.pfnGetClassObject = reinterpret_cast<decltype(g.pfnGetClassObject)>(
            reinterpret_cast<void*>(GetProcAddress(g.hDll, "DllGetClassObject")));
        // The engine module is already loaded as an import of the DLL. Its handle is taken by name
        // rather than loaded, so the exports below come from the copy the DLL actually bound.
        HMODULE hEngine = GetModuleHandleW(L"Ostrel.dll");
        ASSERT_NE(hEngine, nullptr);
        auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(hEngine, name)); };
        g.Reset = reinterpret_cast<decltype(g.Reset)>(get("OstrelDoubleReset"));
        g.SetFile = reinterpret_cast<decltype(g.SetFile)>(get("OstrelDoubleSetFile"));
        g.AddPort = reinterpret_cast<decltype(g.AddPort)>(get("OstrelDoubleAddPort"));
        g.AddDevice = reinterpret_cast<decltype(g.AddDevice)>(get("OstrelDoubleAddDevice"));
        g.Validations = reinterpret_cast<decltype(g.Validations)>(get("OstrelDoubleValidations"));
        // If any of these is missing, the DLL did not bind the double, and every test would be
        // meaningless.
        ASSERT_TRUE(g.pfnGetClassObject && g.Reset && g.SetFile && g.AddPort && g.AddDevice && g.Validations)
            << "Pellarin.DLL is not bound to the engine double";
    }

    void SetUp() override {
        ASSERT_NE(g.pfnGetClassObject, nullptr);
        // Reset clears the ports, devices and file answer set by earlier tests. Deleting the log
        // leaves only this test's wizard starts in it.
        g.Reset();
        DeleteFileW(LogPath().c_str());
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The folder name contains a space, so command lines must quote the file. The process id
        // keeps concurrent runs apart.
        m_dir = std::wstring(temp) + L"menu tests " + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(m_dir.c_str(), nullptr);
        m_file = m_dir + L"widget.dfu";
        // An empty file is enough, because the double decides whether the file is accepted.
        HANDLE h = CreateFileW(m_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }

    void TearDown() override {
        DeleteFileW(m_file.c_str());
        // RemoveDirectoryW succeeds only on an empty folder, so the file is deleted first.
        RemoveDirectoryW(m_dir.c_str());
    }

    static std::wstring LogPath() { return g.folder + L"Quenwick.log"; }
    static std::wstring WizardPath() { return g.folder + L"Quenwick.exe"; }

    // A new handler, initialised with the file unless it is empty.
    static void NewHandler(Ref<IContextMenu>& menu, const std::wstring& file) {
        // The handler is obtained through DllGetClassObject and the class factory, the way the
        // shell creates it.
        Ref<IClassFactory> factory;
        ASSERT_EQ(g.pfnGetClassObject(CLSID_DFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&factory.p)),
                  S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void**>(&menu.p)), S_OK);
        if (file.empty()) return;
        Ref<IShellExtInit> init;
        ASSERT_EQ(menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init.p)), S_OK);
        // The data object lives only during Initialize, so the handler has to take what it needs
        // from it then.
        DropData data(file);
        ASSERT_EQ(init->Initialize(nullptr, &data, nullptr), S_OK);
    }

    static std::wstring HelpText(IContextMenu* menu, UINT_PTR offset, HRESULT* phr = nullptr) {
        wchar_t buf[512] = {};
        HRESULT hr = menu->GetCommandString(offset, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(buf), 512);
        if (phr) *phr = hr;
        // A failure is returned as "<hr>", so a mismatch in EXPECT_EQ shows the failing code
        // instead of text.
        return hr == S_OK ? buf : L"<" + std::to_wstring(hr) + L">";
    }

    static HRESULT Invoke(IContextMenu* menu, UINT_PTR verb) {
        CMINVOKECOMMANDINFO ici = {sizeof ici};
        // An offset is passed as a pointer value whose high word is zero, which is how the shell
        // marks a verb as a menu offset rather than a string.
        ici.lpVerb = reinterpret_cast<LPCSTR>(verb);
        ici.nShow = SW_SHOWNORMAL;
        return menu->InvokeCommand(&ici);
    }

    // The lines that started wizards wrote, once there are at least n of them.
    static std::vector<std::wstring> WaitForLog(size_t n, DWORD timeoutMs = 15000) {
        std::vector<std::wstring> lines;
        // The log is polled every 20 ms and read whole each time. Only lines ending in a newline
        // are counted. The wait counts only sleep time: 15000 ms is 750 polls. After the timeout,
        // whatever was read is returned, and the caller's comparison fails.
        for (DWORD waited = 0;; waited += 20) {
            lines.clear();
            // Sharing every mode lets a wizard that is still writing keep the log open while it is
            // read.
            HANDLE h = CreateFileW(LogPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                std::string all;
                char buf[4096];
                DWORD got = 0;
                while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) all.append(buf, got);
                CloseHandle(h);
                for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
                    lines.push_back(Utf16(all.substr(start, end - start)));
            }
            if (lines.size() >= n || waited >= timeoutMs) return lines;
            Sleep(20);
        }
    }

    // Invokes each offset in turn and returns the command lines the wizards were started with.
    static std::vector<std::wstring> InvokeAndRead(IContextMenu* menu, UINT count) {
        for (UINT k = 0; k < count; ++k) {
            EXPECT_EQ(Invoke(menu, k), S_OK);
            WaitForLog(k + 1);  // one at a time, so the log keeps the menu's order
        }
        return WaitForLog(count);
    }

    // The plain command quotes both the wizard path and the file. The serial and USB commands also
    // quote the name and end with /auto.
    std::wstring PlainCommand() const { return L"\"" + WizardPath() + L"\" /download \"" + m_file + L"\""; }
    std::wstring SerialCommand(const std::wstring& port) const {
        return L"\"" + WizardPath() + L"\" /serial \"" + port + L"\" /download \"" + m_file + L"\" /auto";
    }
    std::wstring UsbCommand(const std::wstring& device) const {
        return L"\"" + WizardPath() + L"\" /usb \"" + device + L"\" /download \"" + m_file + L"\" /auto";
    }

    std::wstring m_dir, m_file;
};

// The popup is destroyed when the scope ends, including when an ASSERT leaves the test early.
struct MenuHandle {
    HMENU h = CreatePopupMenu();
    ~MenuHandle() { DestroyMenu(h); }
};

TEST_F(MenuTest, WithoutPortsOrDevicesOnlyThePlainItem) {
    Ref<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    // The return code carries the number of identifiers used: one item from idCmdFirst 100 gives
    // 1.
    EXPECT_EQ(handler->QueryContextMenu(menu.h, 0xFFFFFFFF, 100, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 1));
    EXPECT_EQ(ReadMenu(menu.h), (std::vector<MenuItem>{{100, kPlainMenu}}));
    EXPECT_EQ(HelpText(handler.p, 0), L"Download 'widget.dfu' using the Marivex Device Firmware Upgrade Wizard");
    HRESULT hr;
    HelpText(handler.p, 1, &hr);
    // Offset 1 lies past the only item, so its help text is refused.
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(InvokeAndRead(handler.p, 1), std::vector<std::wstring>{PlainCommand()});
}

TEST_F(MenuTest, PortsThenDevicesInTheEnginesOrder) {
    g.AddPort(L"A");
    g.AddPort(L"B");
    g.AddDevice(L"D");
    Ref<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    // All ports come first, then the devices, each in the order they were added, with ids
    // consecutive from 100.
    EXPECT_EQ(handler->QueryContextMenu(menu.h, 0xFFFFFFFF, 100, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 4));
    EXPECT_EQ(ReadMenu(menu.h), (std::vector<MenuItem>{{100, kPlainMenu},
                                                       {101, L"Download to Halvik Marivex via A"},
                                                       {102, L"Download to Halvik Marivex via B"},
                                                       {103, L"Download to D"}}));
    EXPECT_EQ(HelpText(handler.p, 0), L"Download 'widget.dfu' using the Marivex Device Firmware Upgrade Wizard");
    EXPECT_EQ(HelpText(handler.p, 1), L"Download 'widget.dfu' via A using the Marivex Device Firmware Upgrade Wizard");
    EXPECT_EQ(HelpText(handler.p, 2), L"Download 'widget.dfu' via B using the Marivex Device Firmware Upgrade Wizard");
    EXPECT_EQ(HelpText(handler.p, 3), L"Download 'widget.dfu' to D using the Marivex Device Firmware Upgrade Wizard");
    // Each offset starts the wizard with its own command line.
    EXPECT_EQ(InvokeAndRead(handler.p, 4),
              (std::vector<std::wstring>{PlainCommand(), SerialCommand(L"A"), SerialCommand(L"B"), UsbCommand(L"D")}));
}

TEST_F(MenuTest, ItemsGoWhereIndexMenuSays) {
    g.AddPort(L"A");
    g.AddPort(L"B");
    g.AddDevice(L"D");
    Ref<IContextMenu> handler;
    NewHandler(handler, m_file);
    const std::vector<MenuItem> ours = {{200, kPlainMenu},
                                        {201, L"Download to Halvik Marivex via A"},
                                        {202, L"Download to Halvik Marivex via B"},
                                        {203, L"Download to D"}};
    // 0xFFFFFFFF appends after the seven other items, 5 inserts before "other 5", and 0 inserts at
    // the top. The others use ids 1 to 7, apart from 200 to 203.
    for (UINT index : {0xFFFFFFFFu, 5u, 0u}) {
        SCOPED_TRACE(index);
        MenuHandle menu;
        std::vector<MenuItem> expected;
        for (UINT i = 0; i < 7; ++i) {
            std::wstring text = L"other " + std::to_wstring(i);
            AppendMenuW(menu.h, MF_STRING, i + 1, text.c_str());
            expected.push_back({i + 1, text});
        }
        EXPECT_EQ(handler->QueryContextMenu(menu.h, index, 200, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 4));
        // The expected menu is built by inserting the four items at the same position in the list
        // of others.
        expected.insert(index == 0xFFFFFFFF ? expected.end() : expected.begin() + index, ours.begin(), ours.end());
        EXPECT_EQ(ReadMenu(menu.h), expected);
    }
}

TEST_F(MenuTest, DefaultOnlyAddsNothingAndForgetsTheEarlierMenu) {
    g.AddPort(L"A");
    Ref<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle first, second;
    // The first menu makes offsets 0 and 1 valid, so the checks below show that the default-only
    // call discarded them.
    ASSERT_EQ(handler->QueryContextMenu(first.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 2));
    LONG asked = g.Validations();
    EXPECT_EQ(handler->QueryContextMenu(second.h, 0, 1, 0x7FFF, CMF_DEFAULTONLY | CMF_EXPLORE | CMF_CANRENAME), S_OK);
    EXPECT_EQ(GetMenuItemCount(second.h), 0);
    // An unchanged validation count shows that the engine was not asked about the file.
    EXPECT_EQ(g.Validations(), asked);
    HRESULT hr;
    HelpText(handler.p, 0, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(Invoke(handler.p, 0), E_INVALIDARG);
}

TEST_F(MenuTest, NoItemsWithoutWizardOrForARefusedFile) {
    g.AddPort(L"A");
    Ref<IContextMenu> handler;
    NewHandler(handler, m_file);
    {
        MenuHandle menu;
        // A first, complete menu makes offsets 0 and 1 valid before the engine starts refusing.
        ASSERT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 2));
    }
    // The engine refuses the file: nothing added, the earlier lists are gone.
    g.SetFile(FALSE, L"");
    {
        MenuHandle menu;
        EXPECT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), S_OK);
        EXPECT_EQ(GetMenuItemCount(menu.h), 0);
        HRESULT hr;
        HelpText(handler.p, 0, &hr);
        EXPECT_EQ(hr, E_INVALIDARG);
        EXPECT_EQ(Invoke(handler.p, 0), E_INVALIDARG);
    }
    // A handler that was never given a file.
    g.SetFile(TRUE, L"");
    {
        Ref<IContextMenu> bare;
        NewHandler(bare, L"");
        MenuHandle menu;
        EXPECT_EQ(bare->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), S_OK);
        EXPECT_EQ(GetMenuItemCount(menu.h), 0);
    }
    // No wizard beside the DLL: nothing added, and the engine is not asked.
    std::wstring away = WizardPath() + L".away";
    // The wizard is moved aside rather than deleted, and moved back before any EXPECT, so the
    // following tests find it.
    ASSERT_TRUE(MoveFileW(WizardPath().c_str(), away.c_str()));
    LONG asked = g.Validations();
    MenuHandle menu;
    HRESULT hr = handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL);
    MoveFileW(away.c_str(), WizardPath().c_str());
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(GetMenuItemCount(menu.h), 0);
    // Without a wizard the engine is not asked at all, so the validation count does not move.
    EXPECT_EQ(g.Validations(), asked);
}

TEST_F(MenuTest, DisplayNameIsDescriptionElseTitleElseFullPath) {
    // The double supplies the description. When it is empty, the shown name depends on whether
    // another handle holds the file open for writing: the bare name "widget.dfu" when it is not,
    // the full path when it is.
    struct Case {
        const wchar_t* description;
        bool heldOpenForWriting;
        std::wstring shown;
    } cases[] = {
        {L"Widget 2.1 (bootloader)", false, L"Widget 2.1 (bootloader)"},
        {L"Widget 2.1 (bootloader)", true, L"Widget 2.1 (bootloader)"},
        {L"", false, L"widget.dfu"},
        {L"", true, m_file},
    };
    g.AddPort(L"COM4");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.heldOpenForWriting << " " << std::string(c.shown.begin(), c.shown.end()));
        g.SetFile(TRUE, c.description);
        HANDLE writer = INVALID_HANDLE_VALUE;
        if (c.heldOpenForWriting) {
            // The writer shares reading and writing so the handler can still open the file while
            // this handle holds it.
            writer = CreateFileW(m_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        }
        Ref<IContextMenu> handler;
        NewHandler(handler, m_file);
        MenuHandle menu;
        EXPECT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 2));
        // The writer is closed before the help texts are asked for, yet they must still show the
        // held-open name. This shows the name is fixed when QueryContextMenu runs.
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        EXPECT_EQ(HelpText(handler.p, 0), L"Download '" + c.shown + L"' using the Marivex Device Firmware Upgrade Wizard");
        EXPECT_EQ(HelpText(handler.p, 1),
                  L"Download '" + c.shown + L"' via COM4 using the Marivex Device Firmware Upgrade Wizard");
    }
}

TEST_F(MenuTest, HelpTextsAreCutToTheCallersBuffer) {
    Ref<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    ASSERT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 1));
    const std::wstring full = L"Download 'widget.dfu' using the Marivex Device Firmware Upgrade Wizard";
    for (UINT cch : {0u, 1u, 10u, 200u}) {
        SCOPED_TRACE(cch);
        // kept is cch - 1 capped at the text length. With cch 0 nothing is checked, 1 expects an
        // empty string, 10 expects the first nine characters "Download ", and 200 expects the full
        // text.
        size_t kept = cch == 0 ? 0 : std::min<size_t>(cch - 1, full.size());
        // Unicode: cch counts UTF-16 units. Guard units after the buffer must stay.
        std::vector<wchar_t> wide(210, L'#');
        EXPECT_EQ(handler->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(wide.data()), cch),
                  S_OK);
        if (cch > 0) {
            EXPECT_EQ(std::wstring(wide.data()), full.substr(0, kept));
        }
        // Every unit from position cch up to the end of the 210-unit buffer must still be '#'.
        for (size_t i = cch; i < wide.size(); ++i) ASSERT_EQ(wide[i], L'#') << "written past the buffer at " << i;
        // ANSI: cch counts bytes.
        std::vector<char> narrow(210, '#');
        EXPECT_EQ(handler->GetCommandString(0, GCS_HELPTEXTA, nullptr, narrow.data(), cch), S_OK);
        if (cch > 0) {
            // The expected ANSI text narrows each unit, which is valid here because the full text
            // is ASCII.
            EXPECT_EQ(std::string(narrow.data()), std::string(full.begin(), full.begin() + static_cast<long>(kept)));
        }
        for (size_t i = cch; i < narrow.size(); ++i) ASSERT_EQ(narrow[i], '#') << "written past the buffer at " << i;
    }
}

TEST_F(MenuTest, RefusedRequestsWriteNothingAndStartNothing) {
    g.AddPort(L"A");
    Ref<IContextMenu> handler;
    NewHandler(handler, m_file);
    // Before any menu, no offset names a command.
    EXPECT_EQ(Invoke(handler.p, 0), E_INVALIDARG);
    MenuHandle menu;
    ASSERT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 2));

    // The handler has no verbs: verb and validation requests fail in both character sets.
    for (UINT type : {GCS_VERBA, GCS_VALIDATEA, GCS_VERBW, GCS_VALIDATEW, GCS_VERBICONW}) {
        char buf[64];
        memset(buf, '#', sizeof buf);
        // The buffer holds 64 bytes while cch says 32, and all 64 must stay untouched.
        EXPECT_EQ(handler->GetCommandString(0, type, nullptr, buf, 32), E_INVALIDARG) << type;
        EXPECT_EQ(std::string(buf, 64), std::string(64, '#')) << type;
    }
    HRESULT hr;
    HelpText(handler.p, 2, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);

    EXPECT_EQ(Invoke(handler.p, reinterpret_cast<UINT_PTR>("open")), E_INVALIDARG);
    EXPECT_EQ(Invoke(handler.p, 0x10000), E_INVALIDARG);  // the low 16 bits alone would name offset 0
    EXPECT_EQ(Invoke(handler.p, 2), E_INVALIDARG);
    EXPECT_EQ(handler->InvokeCommand(nullptr), E_INVALIDARG);
    // The pause gives a wrongly started wizard time to write its log or show its warning box
    // before both are checked.
    Sleep(300);
    EXPECT_EQ(GetFileAttributesW(LogPath().c_str()), INVALID_FILE_ATTRIBUTES) << "a wizard was started";
    EXPECT_EQ(FindWindowW(L"#32770", kBoxTitle), nullptr);
}

TEST_F(MenuTest, IdentifiersStopAtIdCmdLast) {
    // Five ports and one device make seven items together with the plain one.
    for (int i = 1; i <= 5; ++i) g.AddPort((L"COM" + std::to_wstring(i)).c_str());
    g.AddDevice(L"D");
    Ref<IContextMenu> handler;
    NewHandler(handler, m_file);
    struct Case {
        UINT first, last, count;
    } cases[] = {
        {10, 12, 3},                   // cut within the ports
        {10, 15, 6},                   // no room left for the device
        {10, 16, 7},                   // room for exactly all
        {10, 10, 1},                   // the plain item alone
        {20, 19, 0},                   // no room at all
        {0xFFFFFFFE, 0xFFFFFFFF, 2},   // the top of the range, without wrapping to 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
        MenuHandle menu;
        EXPECT_EQ(handler->QueryContextMenu(menu.h, 0xFFFFFFFF, c.first, c.last, CMF_NORMAL),
                  MAKE_HRESULT(0, 0, c.count));
        std::vector<MenuItem> items = ReadMenu(menu.h);
        ASSERT_EQ(items.size(), c.count);
        for (UINT k = 0; k < c.count; ++k) EXPECT_EQ(items[k].id, c.first + k);
        HRESULT hr;
        if (c.count) {
            HelpText(handler.p, c.count - 1, &hr);
            EXPECT_EQ(hr, S_OK);
        }
        // The offset equal to count is one past the last item and must be refused.
        HelpText(handler.p, c.count, &hr);
        EXPECT_EQ(hr, E_INVALIDARG);
    }
}

TEST_F(MenuTest, HostileNamesReachTheWizardAsOneArgumentEach) {
    // These names contain quotes and backslashes, some of them before a quote or at the end. Each
    // must come back as exactly one argument when CommandLineToArgvW parses the wizard's command
    // line.
    const std::wstring names[] = {L"A\" /usb \"X", L"COM7\\", L"dev\\\" /auto \\"};
    g.AddPort(names[0].c_str());
    g.AddPort(names[1].c_str());
    g.AddDevice(names[2].c_str());
    Ref<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    ASSERT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 4));
    // The menu and help texts show the names as they are.
    EXPECT_EQ(ReadMenu(menu.h)[1].text, L"Download to Halvik Marivex via " + names[0]);
    std::vector<std::wstring> lines = InvokeAndRead(handler.p, 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], PlainCommand());
    const wchar_t* switches[] = {L"/serial", L"/serial", L"/usb"};
    for (int k = 1; k < 4; ++k) {
        int argc = 0;
        LPWSTR* argv = CommandLineToArgvW(lines[k].c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        std::vector<std::wstring> args(argv, argv + argc);
        LocalFree(argv);
        EXPECT_EQ(args, (std::vector<std::wstring>{WizardPath(), switches[k - 1], names[k - 1], L"/download", m_file,
                                                   L"/auto"}))
            << std::string(lines[k].begin(), lines[k].end());
    }
}

TEST_F(MenuTest, WizardDeletedBeforeTheChoiceShowsTheWarning) {
    // This copy beside the test executable is used to restore the deleted wizard afterwards.
    std::wstring spare = ExeFolder() + L"Quenwick.exe";
    std::atomic<HRESULT> result{E_UNEXPECTED};
    std::atomic<bool> menuBuilt{false};
    std::wstring file = m_file;
    // The box is modal: the handler runs on its own thread while this one finds and closes the box.
    std::thread shell([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            Ref<IContextMenu> handler;
            NewHandler(handler, file);
            MenuHandle menu;
            HRESULT hr = handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL);
            menuBuilt = hr == MAKE_HRESULT(0, 0, 1);
            // The wizard is deleted after the menu is built, so the check at menu time passes and
            // only starting the program fails. After the warning, Invoke must still return S_OK.
            if (menuBuilt && DeleteFileW(WizardPath().c_str())) result = Invoke(handler.p, 0);
        }
        CoUninitialize();
    });
    HWND box = nullptr;
    // 750 tries of 20 ms wait up to 15 seconds for the box.
    for (int i = 0; i < 750 && !box; ++i) {
        box = FindWindowW(L"#32770", kBoxTitle);
        if (!box) Sleep(20);
    }
    std::wstring text;
    if (box) {
        wchar_t buf[4096] = {};
        // The text of a standard message box is read from its static control, whose id is 0xFFFF.
        GetDlgItemTextW(box, 0xFFFF, buf, 4096);
        text = buf;
        // Posting IDOK closes the modal box so Invoke can return on the shell thread. Posting
        // rather than sending keeps this thread from blocking.
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    shell.join();
    // The wizard is restored before any ASSERT can end the test, so the following tests find it.
    CopyFileW(spare.c_str(), WizardPath().c_str(), FALSE);
    ASSERT_TRUE(menuBuilt);
    ASSERT_NE(box, nullptr) << "no warning box appeared";
    EXPECT_EQ(result.load(), S_OK);

    wchar_t* reason = nullptr;
    // The expected message ends with the system's text for ERROR_FILE_NOT_FOUND in the default
    // language.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, ERROR_FILE_NOT_FOUND, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                   reinterpret_cast<LPWSTR>(&reason), 0, nullptr);
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(text, L"Failed to start program:\n\t" + PlainCommand() + L"\n\n" + reason);
    LocalFree(reason);
    // No log means that no wizard was started.
    EXPECT_EQ(GetFileAttributesW(LogPath().c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
