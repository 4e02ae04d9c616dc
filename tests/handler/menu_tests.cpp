// The context menu and the wizard's start, driven the way the shell drives a
// handler: Pellarin.DLL is loaded from build/bin/menu-double, where it sits
// beside Quenwick.exe and the engine double (tests/common/engine_double), whose
// answers these tests choose: a file's validity and description from the file
// "<name>.engine" beside it, ports and devices from OSTREL_DOUBLE_PORTS and
// OSTREL_DOUBLE_DEVICES.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dataobject.h"

#include "base/text.h"
#include "common/com_test.h"
#include "common/wizard_controls.h"
#include "common/dfu_builder.h"
#include "common/dll.h"
#include "common/engine_double/engine_double.h"
#include "common/files.h"
#include "common/product.h"
#include "common/run_program.h"
#include "common/scoped_registration.h"
#include "common/scratch.h"
#include "common/wait.h"
#include "handler/menu_kinds.h"

namespace {

const wchar_t kBoxTitle[] = L"Marivex Device Firmware Upgrade Wizard";
const wchar_t kPlainMenu[] = L"Download to Halvik Marivex";
constexpr MenuNameSource kPort = MenuNameSource::SerialPorts;
constexpr MenuNameSource kDevice = MenuNameSource::UsbDevices;

// The DLL under test, bound to the engine double.
struct Products {
    std::wstring folder;
    ServerDll* dll = nullptr;  // kept loaded until the process ends, as the shell keeps a handler's DLL
};
Products g;

struct MenuItem {
    UINT id;
    std::wstring text;
    bool operator==(const MenuItem& o) const { return id == o.id && text == o.text; }
};
void PrintTo(const MenuItem& m, std::ostream* os) {
    *os << m.id << ":" << Utf8(m.text);
}

std::vector<MenuItem> ReadMenu(HMENU h) {
    std::vector<MenuItem> items;
    for (int i = 0, n = GetMenuItemCount(h); i < n; ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW mii = {sizeof mii};
        mii.fMask = MIIM_ID | MIIM_STRING;
        mii.dwTypeData = text;
        mii.cch = 256;
        GetMenuItemInfoW(h, static_cast<UINT>(i), TRUE, &mii);
        items.push_back({mii.wID, text});
    }
    return items;
}

class MenuTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        g.folder = ProgramFolder() + L"menu-double\\";
        // The DLL's own folder is searched for its imports, so it binds the double.
        g.dll = new ServerDll(g.folder + L"Pellarin.DLL");
        ASSERT_TRUE(g.dll->Loaded()) << GetLastError();
        ASSERT_TRUE(EngineIsTheDouble()) << "Pellarin.DLL is not bound to the engine double";
    }

    void SetUp() override {
        ASSERT_TRUE(g.dll && g.dll->Loaded());
        SetEnginePorts(nullptr);
        SetEngineDevices(nullptr);
        DeleteFileW(LogPath().c_str());
        ASSERT_TRUE(m_scratch.Made());
        m_dir = m_scratch.Path();
        m_file = m_dir + L"widget.dfu";
        ASSERT_TRUE(WriteFileBytes(m_file, "firmware"));
        SetAnswer("valid=1");
    }

    // What the engine double says about the file.
    void SetAnswer(const std::string& answer) { EXPECT_TRUE(SetEngineAnswer(m_file, answer)); }
    static LONG Validations() { return EngineValidations(); }

    static std::wstring LogPath() { return g.folder + L"Quenwick.log"; }
    static std::wstring WizardPath() { return g.folder + L"Quenwick.exe"; }

    // A new handler, initialised with the file unless it is empty.
    static void NewHandler(ComPtr<IContextMenu>& menu, const std::wstring& file) {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(g.dll->GetClassObject(CLSID_DFUShellExt, IID_IClassFactory, factory.put_void()), S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IContextMenu, menu.put_void()), S_OK);
        if (file.empty()) return;
        ComPtr<IShellExtInit> init;
        ASSERT_EQ(menu->QueryInterface(IID_IShellExtInit, init.put_void()), S_OK);
        ComPtr<IDataObject> data;
        ASSERT_EQ(MakeDropDataObject({file}, data.put()), S_OK);
        ASSERT_EQ(init->Initialize(nullptr, data.get(), nullptr), S_OK);
    }

    static std::wstring HelpText(IContextMenu* menu, UINT_PTR offset, HRESULT* phr = nullptr) {
        wchar_t buf[512] = {};
        HRESULT hr = menu->GetCommandString(offset, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(buf), 512);
        if (phr) *phr = hr;
        return hr == S_OK ? buf : L"<" + std::to_wstring(hr) + L">";
    }

    static HRESULT Invoke(IContextMenu* menu, UINT_PTR verb) {
        CMINVOKECOMMANDINFO ici = {sizeof ici};
        ici.lpVerb = reinterpret_cast<LPCSTR>(verb);
        ici.nShow = SW_SHOWNORMAL;
        return menu->InvokeCommand(&ici);
    }

    // The lines that started wizards wrote, once there are at least n of them.
    static std::vector<std::wstring> WaitForLog(size_t n, DWORD timeoutMs = 15000) {
        std::vector<std::wstring> lines;
        WaitFor(
            [&] {
                lines.clear();
                if (const std::optional<std::string> all = ReadFileBytes(LogPath())) {
                    for (size_t start = 0, end; (end = all->find('\n', start)) != std::string::npos; start = end + 1)
                        lines.push_back(Utf16(all->substr(start, end - start)));
                }
                return lines.size() >= n;
            },
            timeoutMs);
        return lines;
    }

    // Invokes each offset in turn and returns the command lines the wizards were started with.
    static std::vector<std::wstring> InvokeAndRead(IContextMenu* menu, UINT count) {
        for (UINT k = 0; k < count; ++k) {
            EXPECT_EQ(Invoke(menu, k), S_OK);
            WaitForLog(k + 1);  // one at a time, so the log keeps the menu's order
        }
        return WaitForLog(count);
    }

    // The wizard's command line for an item of one kind, from the handler's
    // own row for that kind: "wizard" [switch "name"] /download "file" [/auto].
    std::wstring Command(MenuNameSource source, const std::wstring& name = L"") const {
        for (const MenuKind& kind : kMenuKinds) {
            if (kind.source != source) continue;
            std::wstring line = L"\"" + WizardPath() + L"\" ";
            if (kind.pszSwitch) line += std::wstring(kind.pszSwitch) + L" \"" + name + L"\" ";
            line += L"/download \"" + m_file + L"\"";
            if (kind.pszSwitch) line += L" /auto";
            return line;
        }
        ADD_FAILURE() << "no row for this kind";
        return L"";
    }
    std::wstring PlainCommand() const { return Command(MenuNameSource::None); }

    ScratchFolder m_scratch{L"menu tests"};
    std::wstring m_dir, m_file;
};

struct MenuHandle {
    HMENU h = CreatePopupMenu();
    ~MenuHandle() { DestroyMenu(h); }
};

TEST_F(MenuTest, WithoutPortsOrDevicesOnlyThePlainItem) {
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    EXPECT_EQ(handler->QueryContextMenu(menu.h, 0xFFFFFFFF, 100, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 1));
    EXPECT_EQ(ReadMenu(menu.h), (std::vector<MenuItem>{{100, kPlainMenu}}));
    EXPECT_EQ(HelpText(handler.get(), 0), L"Download 'widget.dfu' using the Marivex Device Firmware Upgrade Wizard");
    HRESULT hr;
    HelpText(handler.get(), 1, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(InvokeAndRead(handler.get(), 1), std::vector<std::wstring>{PlainCommand()});
}

TEST_F(MenuTest, PortsThenDevicesInTheEnginesOrder) {
    SetEnginePorts(L"A|B");
    SetEngineDevices(L"D");
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    EXPECT_EQ(handler->QueryContextMenu(menu.h, 0xFFFFFFFF, 100, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 4));
    EXPECT_EQ(ReadMenu(menu.h), (std::vector<MenuItem>{{100, kPlainMenu},
                                                       {101, L"Download to Halvik Marivex via A"},
                                                       {102, L"Download to Halvik Marivex via B"},
                                                       {103, L"Download to D"}}));
    EXPECT_EQ(HelpText(handler.get(), 0), L"Download 'widget.dfu' using the Marivex Device Firmware Upgrade Wizard");
    EXPECT_EQ(HelpText(handler.get(), 1), L"Download 'widget.dfu' via A using the Marivex Device Firmware Upgrade Wizard");
    EXPECT_EQ(HelpText(handler.get(), 2), L"Download 'widget.dfu' via B using the Marivex Device Firmware Upgrade Wizard");
    EXPECT_EQ(HelpText(handler.get(), 3), L"Download 'widget.dfu' to D using the Marivex Device Firmware Upgrade Wizard");
    // Each offset starts the wizard with its own command line.
    EXPECT_EQ(InvokeAndRead(handler.get(), 4),
              (std::vector<std::wstring>{PlainCommand(), Command(kPort, L"A"), Command(kPort, L"B"),
                                         Command(kDevice, L"D")}));
}

TEST_F(MenuTest, ItemsGoWhereIndexMenuSays) {
    SetEnginePorts(L"A|B");
    SetEngineDevices(L"D");
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    const std::vector<MenuItem> ours = {{200, kPlainMenu},
                                        {201, L"Download to Halvik Marivex via A"},
                                        {202, L"Download to Halvik Marivex via B"},
                                        {203, L"Download to D"}};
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
        expected.insert(index == 0xFFFFFFFF ? expected.end() : expected.begin() + index, ours.begin(), ours.end());
        EXPECT_EQ(ReadMenu(menu.h), expected);
    }
}

TEST_F(MenuTest, DefaultOnlyAddsNothingAndForgetsTheEarlierMenu) {
    SetEnginePorts(L"A");
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle first, second;
    ASSERT_EQ(handler->QueryContextMenu(first.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 2));
    LONG asked = Validations();
    EXPECT_EQ(handler->QueryContextMenu(second.h, 0, 1, 0x7FFF, CMF_DEFAULTONLY | CMF_EXPLORE | CMF_CANRENAME), S_OK);
    EXPECT_EQ(GetMenuItemCount(second.h), 0);
    EXPECT_EQ(Validations(), asked);
    HRESULT hr;
    HelpText(handler.get(), 0, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(Invoke(handler.get(), 0), E_INVALIDARG);
}

TEST_F(MenuTest, NoItemsWithoutWizardOrForARefusedFile) {
    SetEnginePorts(L"A");
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    {
        MenuHandle menu;
        ASSERT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 2));
    }
    // The engine refuses the file: nothing added, the earlier lists are gone.
    SetAnswer("valid=0");
    {
        MenuHandle menu;
        EXPECT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), S_OK);
        EXPECT_EQ(GetMenuItemCount(menu.h), 0);
        HRESULT hr;
        HelpText(handler.get(), 0, &hr);
        EXPECT_EQ(hr, E_INVALIDARG);
        EXPECT_EQ(Invoke(handler.get(), 0), E_INVALIDARG);
    }
    // A handler that was never given a file.
    SetAnswer("valid=1");
    {
        ComPtr<IContextMenu> bare;
        NewHandler(bare, L"");
        MenuHandle menu;
        EXPECT_EQ(bare->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), S_OK);
        EXPECT_EQ(GetMenuItemCount(menu.h), 0);
    }
    // No wizard beside the DLL: nothing added, and the engine is not asked.
    std::wstring away = WizardPath() + L".away";
    ASSERT_TRUE(MoveFileW(WizardPath().c_str(), away.c_str()));
    LONG asked = Validations();
    MenuHandle menu;
    HRESULT hr = handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL);
    MoveFileW(away.c_str(), WizardPath().c_str());
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(GetMenuItemCount(menu.h), 0);
    EXPECT_EQ(Validations(), asked);
}

TEST_F(MenuTest, DisplayNameIsDescriptionElseTitleElseFullPath) {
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
    SetEnginePorts(L"COM4");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.heldOpenForWriting << " " << Utf8(c.shown));
        SetAnswer("valid=1\ndescription=" + Utf8(c.description));
        HANDLE writer = INVALID_HANDLE_VALUE;
        if (c.heldOpenForWriting) {
            writer = CreateFileW(m_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        }
        ComPtr<IContextMenu> handler;
        NewHandler(handler, m_file);
        MenuHandle menu;
        EXPECT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 2));
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        EXPECT_EQ(HelpText(handler.get(), 0), L"Download '" + c.shown + L"' using the Marivex Device Firmware Upgrade Wizard");
        EXPECT_EQ(HelpText(handler.get(), 1),
                  L"Download '" + c.shown + L"' via COM4 using the Marivex Device Firmware Upgrade Wizard");
    }
}

TEST_F(MenuTest, HelpTextsAreCutToTheCallersBuffer) {
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    ASSERT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 1));
    const std::wstring full = L"Download 'widget.dfu' using the Marivex Device Firmware Upgrade Wizard";
    for (UINT cch : {0u, 1u, 10u, 200u}) {
        SCOPED_TRACE(cch);
        size_t kept = cch == 0 ? 0 : std::min<size_t>(cch - 1, full.size());
        // Unicode: cch counts UTF-16 units. Guard units after the buffer must stay.
        std::vector<wchar_t> wide(210, L'#');
        EXPECT_EQ(handler->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(wide.data()), cch),
                  S_OK);
        if (cch > 0) {
            EXPECT_EQ(std::wstring(wide.data()), full.substr(0, kept));
        }
        for (size_t i = cch; i < wide.size(); ++i) ASSERT_EQ(wide[i], L'#') << "written past the buffer at " << i;
        // ANSI: cch counts bytes.
        std::vector<char> narrow(210, '#');
        EXPECT_EQ(handler->GetCommandString(0, GCS_HELPTEXTA, nullptr, narrow.data(), cch), S_OK);
        if (cch > 0) {
            EXPECT_EQ(std::string(narrow.data()), std::string(full.begin(), full.begin() + static_cast<long>(kept)));
        }
        for (size_t i = cch; i < narrow.size(); ++i) ASSERT_EQ(narrow[i], '#') << "written past the buffer at " << i;
    }
}

// The ANSI help text is the whole text in the ANSI code page, never a part of
// it. Under a UTF-8 code page (the ctest entry menu_tests_utf8_acp runs this
// with one) each of these letters takes 3 bytes, more than 2 per character.
TEST_F(MenuTest, AnsiHelpTextIsConvertedWhole) {
    if (const char* acp = getenv("PELLARIN_EXPECT_ACP")) {
        ASSERT_EQ(GetACP(), static_cast<UINT>(atoi(acp)));
    }
    std::wstring description;
    for (int i = 0; i < 40; ++i) description += L"\u56fa\u4ef6";
    SetAnswer("valid=1\ndescription=" + Utf8(description));
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    ASSERT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 1));
    const std::wstring wide = HelpText(handler.get(), 0);
    ASSERT_EQ(wide, L"Download '" + description + L"' using the Marivex Device Firmware Upgrade Wizard");
    const int cb = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    ASSERT_GT(cb, 0);
    std::string expected(static_cast<size_t>(cb), '\0');
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, expected.data(), cb, nullptr, nullptr), cb);
    expected.resize(static_cast<size_t>(cb - 1));
    std::vector<char> narrow(1024, '#');
    EXPECT_EQ(handler->GetCommandString(0, GCS_HELPTEXTA, nullptr, narrow.data(), 1024), S_OK);
    EXPECT_EQ(std::string(narrow.data()), expected);
}

// An & in a name would underline the next letter: the menu text doubles it so
// that it shows as itself. Help texts and command lines keep the name as it is.
TEST_F(MenuTest, AmpersandsInNamesShowAsThemselves) {
    SetEnginePorts(L"COM&9");
    SetEngineDevices(L"Halvik & Sons DFU|&&");
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    ASSERT_EQ(handler->QueryContextMenu(menu.h, 0xFFFFFFFF, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 4));
    EXPECT_EQ(ReadMenu(menu.h), (std::vector<MenuItem>{{1, kPlainMenu},
                                                       {2, L"Download to Halvik Marivex via COM&&9"},
                                                       {3, L"Download to Halvik && Sons DFU"},
                                                       {4, L"Download to &&&&"}}));
    EXPECT_EQ(HelpText(handler.get(), 1),
              L"Download 'widget.dfu' via COM&9 using the Marivex Device Firmware Upgrade Wizard");
    EXPECT_EQ(HelpText(handler.get(), 2),
              L"Download 'widget.dfu' to Halvik & Sons DFU using the Marivex Device Firmware Upgrade Wizard");
    EXPECT_EQ(InvokeAndRead(handler.get(), 4),
              (std::vector<std::wstring>{PlainCommand(), Command(kPort, L"COM&9"),
                                         Command(kDevice, L"Halvik & Sons DFU"), Command(kDevice, L"&&")}));
}

TEST_F(MenuTest, RefusedRequestsWriteNothingAndStartNothing) {
    SetEnginePorts(L"A");
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    // Before any menu, no offset names a command.
    EXPECT_EQ(Invoke(handler.get(), 0), E_INVALIDARG);
    MenuHandle menu;
    ASSERT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 2));

    // The handler has no verbs: verb and validation requests fail in both character sets.
    for (UINT type : {GCS_VERBA, GCS_VALIDATEA, GCS_VERBW, GCS_VALIDATEW, GCS_VERBICONW}) {
        char buf[64];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(handler->GetCommandString(0, type, nullptr, buf, 32), E_INVALIDARG) << type;
        EXPECT_EQ(std::string(buf, 64), std::string(64, '#')) << type;
    }
    HRESULT hr;
    HelpText(handler.get(), 2, &hr);
    EXPECT_EQ(hr, E_INVALIDARG);

    EXPECT_EQ(Invoke(handler.get(), reinterpret_cast<UINT_PTR>("open")), E_INVALIDARG);
    EXPECT_EQ(Invoke(handler.get(), 0x10000), E_INVALIDARG);  // the low 16 bits alone would name offset 0
    EXPECT_EQ(Invoke(handler.get(), 2), E_INVALIDARG);
    EXPECT_EQ(handler->InvokeCommand(nullptr), E_INVALIDARG);
    Sleep(300);
    EXPECT_EQ(GetFileAttributesW(LogPath().c_str()), INVALID_FILE_ATTRIBUTES) << "a wizard was started";
    EXPECT_EQ(FindWindowOf(GetCurrentProcessId(), L"#32770", kBoxTitle), nullptr);
}

TEST_F(MenuTest, IdentifiersStopAtIdCmdLast) {
    SetEnginePorts(L"COM1|COM2|COM3|COM4|COM5");
    SetEngineDevices(L"D");
    ComPtr<IContextMenu> handler;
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
            HelpText(handler.get(), c.count - 1, &hr);
            EXPECT_EQ(hr, S_OK);
        }
        HelpText(handler.get(), c.count, &hr);
        EXPECT_EQ(hr, E_INVALIDARG);
    }
}

TEST_F(MenuTest, HostileNamesReachTheWizardAsOneArgumentEach) {
    const std::wstring names[] = {L"A\" /usb \"X", L"COM7\\", L"dev\\\" /auto \\"};
    SetEnginePorts((names[0] + L"|" + names[1]).c_str());
    SetEngineDevices(names[2].c_str());
    ComPtr<IContextMenu> handler;
    NewHandler(handler, m_file);
    MenuHandle menu;
    ASSERT_EQ(handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL), MAKE_HRESULT(0, 0, 4));
    // The menu and help texts show the names as they are.
    EXPECT_EQ(ReadMenu(menu.h)[1].text, L"Download to Halvik Marivex via " + names[0]);
    std::vector<std::wstring> lines = InvokeAndRead(handler.get(), 4);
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
            << Utf8(lines[k]);
    }
}

TEST_F(MenuTest, AWizardThatCannotStartShowsTheWarning) {
    const std::wstring spare = ProgramFolder() + L"recorder\\Quenwick.exe";  // the wizard double, to put back
    std::wstring notAProgram = SystemMessage(ERROR_BAD_EXE_FORMAT);  // its inserts left as they are
    size_t insert = notAProgram.find(L"%1");
    if (insert != std::wstring::npos) notAProgram.replace(insert, 2, WizardPath());  // %1 names the program
    struct Case {
        const char* what;
        void (*breakWizard)();
        std::wstring reason;
    } cases[] = {
        {"deleted", [] { DeleteFileW(WizardPath().c_str()); }, SystemMessage(ERROR_FILE_NOT_FOUND)},
        {"not a program", [] { EXPECT_TRUE(WriteFileBytes(WizardPath(), "not a program")); }, notAProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<HRESULT> result{E_UNEXPECTED};
        std::atomic<bool> menuBuilt{false};
        const std::wstring file = m_file;
        // The box is modal: the handler runs on a thread of its own while this one finds and closes the box.
        std::thread shell([&] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            {
                ComPtr<IContextMenu> handler;
                NewHandler(handler, file);
                MenuHandle menu;
                menuBuilt = handler->QueryContextMenu(menu.h, 0, 1, 0x7FFF, CMF_NORMAL) == MAKE_HRESULT(0, 0, 1);
                // Between the menu and the choice, the wizard goes wrong.
                c.breakWizard();
                if (menuBuilt) result = Invoke(handler.get(), 0);
            }
            CoUninitialize();
        });
        HWND box = nullptr;
        WaitFor([&] { return (box = FindWindowOf(GetCurrentProcessId(), L"#32770", kBoxTitle)) != nullptr; }, 15000);
        std::wstring text;
        if (box) {
            wchar_t buf[4096] = {};
            GetDlgItemTextW(box, 0xFFFF, buf, 4096);
            text = buf;
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
        shell.join();
        CopyFileW(spare.c_str(), WizardPath().c_str(), FALSE);
        ASSERT_TRUE(menuBuilt);
        ASSERT_NE(box, nullptr) << "no warning box appeared";
        EXPECT_EQ(result.load(), S_OK);
        ASSERT_FALSE(c.reason.empty());
        EXPECT_EQ(text, L"Failed to start program:\n\t" + PlainCommand() + L"\n\n" + c.reason);
        EXPECT_EQ(GetFileAttributesW(LogPath().c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// ---------------------------------------------------------------------------
// dfushell menu and invoke: the engine double beside the copy in menu-double,
// and the real engine beside the one in build/bin.

ProgramResult RunProgram(const std::wstring& program, const std::wstring& args) {
    return ::RunProgram(L"\"" + program + L"\" " + args, ErrorStream::Inherited, program.c_str());
}

using DfuShellTest = MenuTest;

TEST_F(DfuShellTest, MenuPrintsTheResultThenOneLinePerItem) {
    // dfushell finds the handler through the registry.
    ScopedRegistration registration(g.folder + L"Pellarin.DLL");
    ASSERT_TRUE(registration.Registered());
    SetEnginePorts(L"A|B");
    SetEngineDevices(L"D");  // the child inherits the double's answers
    const std::wstring shell = g.folder + L"dfushell.exe";
    const std::wstring file = L"\"" + m_file + L"\"";
    const std::string tail = " using the Marivex Device Firmware Upgrade Wizard\n";
    auto items = [&](int first) {
        auto id = [&](int k) { return std::to_string(first + k); };
        return "0\t" + id(0) + "\tDownload to Halvik Marivex\tDownload 'widget.dfu'" + tail +
               "1\t" + id(1) + "\tDownload to Halvik Marivex via A\tDownload 'widget.dfu' via A" + tail +
               "2\t" + id(2) + "\tDownload to Halvik Marivex via B\tDownload 'widget.dfu' via B" + tail +
               "3\t" + id(3) + "\tDownload to D\tDownload 'widget.dfu' to D" + tail;
    };
    ProgramResult plain = RunProgram(shell, L"menu " + file);
    EXPECT_EQ(plain.exitCode, 0u);
    EXPECT_EQ(plain.out, "0x00000004\n" + items(1));

    ProgramResult placed = RunProgram(shell, L"menu " + file + L" --index 5 --first 0x100 --flags 0");
    EXPECT_EQ(placed.exitCode, 0u);
    EXPECT_EQ(placed.out, "0x00000004\n" + items(0x100));

    ProgramResult defaultOnly = RunProgram(shell, L"menu " + file + L" --flags 1");
    EXPECT_EQ(defaultOnly.out, "0x00000000\n");

    for (const wchar_t* bad : {L"menu", L"menu x --index", L"menu x --first ten", L"menu x --colour 1"}) {
        ProgramResult r = RunProgram(shell, bad);
        EXPECT_EQ(r.exitCode, 2u) << Utf8(bad);
        EXPECT_EQ(r.out, "") << Utf8(bad);
    }
}

TEST_F(DfuShellTest, InvokeStartsTheChosenCommandsWizard) {
    // dfushell finds the handler through the registry.
    ScopedRegistration registration(g.folder + L"Pellarin.DLL");
    ASSERT_TRUE(registration.Registered());
    SetEnginePorts(L"A|B");
    const std::wstring shell = g.folder + L"dfushell.exe";
    const std::wstring file = L"\"" + m_file + L"\"";
    ProgramResult chosen = RunProgram(shell, L"invoke " + file + L" 2");
    EXPECT_EQ(chosen.exitCode, 0u);
    EXPECT_EQ(chosen.out, "0x00000000\n");
    // dfushell stays until the wizard has ended, so its line is there already.
    EXPECT_EQ(WaitForLog(1, 0), std::vector<std::wstring>{Command(kPort, L"B")});

    for (const wchar_t* verb : {L"3", L"open", L"0x10000"}) {
        ProgramResult refused = RunProgram(shell, L"invoke " + file + L" " + verb);
        EXPECT_EQ(refused.exitCode, 1u) << Utf8(verb);
        EXPECT_EQ(refused.out, "0x80070057\n") << Utf8(verb);
    }
    EXPECT_EQ(WaitForLog(2, 300).size(), 1u) << "a refused command started a wizard";
}

// The real engine, and the serial ports under SERIALCOMM of the test prefix.
std::vector<std::wstring> SerialPorts() {
    std::vector<std::wstring> ports;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256], data[256] = {};
        DWORD nName = 256, nData = sizeof data - sizeof(wchar_t), type = 0;
        LONG rc = RegEnumValueW(key, i, name, &nName, nullptr, &type, reinterpret_cast<BYTE*>(data), &nData);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_SUCCESS && type == REG_SZ && data[0]) ports.emplace_back(data);
    }
    RegCloseKey(key);
    return ports;
}

TEST_F(DfuShellTest, RealEngineListsEverySerialPortAndStartsTheWizard) {
    // build/bin/menu-real: the real engine beside the DLL, and the wizard
    // double, which records its command line instead of downloading.
    const std::wstring folder = ProgramFolder() + L"menu-real\\";
    // dfushell finds the handler through the registry.
    ScopedRegistration registration(folder + L"Pellarin.DLL");
    ASSERT_TRUE(registration.Registered());
    // A valid DFU file as the engine knows them: firmware and a suffix with its CRC.
    dfutest::Bytes bytes = dfutest::WithSuffix(dfutest::Pattern(600));
    const std::wstring real = m_dir + L"real firmware.dfu";
    ASSERT_TRUE(WriteFileBytes(real, bytes));
    const std::wstring shell = folder + L"dfushell.exe";

    std::vector<std::wstring> before = SerialPorts();
    ProgramResult menu = RunProgram(shell, L"menu \"" + real + L"\"");
    std::vector<std::wstring> after = SerialPorts();
    EXPECT_EQ(menu.exitCode, 0u);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = menu.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(menu.out.substr(start, end - start));
    ASSERT_GE(lines.size(), 2u) << menu.out;
    EXPECT_EQ(lines[0], Utf8(HexText(static_cast<std::uint32_t>(lines.size() - 1))));
    EXPECT_EQ(lines[1], "0\t1\tDownload to Halvik Marivex\tDownload 'real firmware.dfu' using the Marivex Device "
                        "Firmware Upgrade Wizard");
    // Other tests may add ports for a moment; those present throughout must be listed.
    for (const std::wstring& port : before) {
        if (std::find(after.begin(), after.end(), port) == after.end()) continue;
        std::string item = "\tDownload to Halvik Marivex via " + Utf8(port) + "\t";
        EXPECT_NE(menu.out.find(item), std::string::npos) << Utf8(port);
    }

    const std::wstring log = folder + L"Quenwick.log";
    ProgramResult invoked = RunProgram(shell, L"invoke \"" + real + L"\" 0");
    EXPECT_EQ(invoked.out, "0x00000000\n");
    const std::optional<std::string> all = ReadFileBytes(log);
    ASSERT_TRUE(all) << "no Quenwick.log beside the wizard";
    std::string expected =
        Utf8(L"\"" + folder + L"Quenwick.exe\" /download \"" + real + L"\"") + "\n";
    ASSERT_GE(all->size(), expected.size());
    EXPECT_EQ(all->substr(all->size() - expected.size()), expected);
}

}  // namespace
