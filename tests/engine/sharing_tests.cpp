// The engine never stands in another program's way: while it reads a file,
// others may open it for writing, rename it, delete it, grow or shrink it.
// It judges the bytes that are there at that moment, without crashing or
// hanging. And the handler keeps its own deny-write opens: the tip of a file
// held for writing elsewhere fails, its menu's help texts name the full path.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/own.h"
#include "base/text.h"
#include "common/dfu_builder.h"
#include "common/dll.h"
#include "common/files.h"
#include "common/product.h"
#include "common/scratch.h"
#include "common/wait.h"
#include "engine/ostrel.h"

namespace {

using dfutest::Bytes;

// A plain DFU file of n bytes of firmware.
Bytes PlainDfu(std::size_t n, std::uint32_t seed = 1) { return dfutest::WithSuffix(dfutest::Pattern(n, seed)); }

bool WriteAt(HANDLE h, LONGLONG at, const Bytes& bytes) {
    LARGE_INTEGER pos;
    pos.QuadPart = at;
    DWORD n = 0;
    return SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) &&
           WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
}

bool Valid(const std::wstring& path) {
    CString strDescription;
    return Ostrel::IsDFUFileValid(CString(path.c_str()), strDescription);
}

class Sharing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Made()); }
    std::wstring Path(const wchar_t* name) const { return m_folder.Path(name); }

    ScratchFolder m_folder{L"ostrel-sharing"};
};

// Another program opens the file for writing, renames it and deletes it while
// the engine reads it, again and again: none of that is ever refused. Only
// attempts made while a validation was under way count, and there must be
// enough of them for the test to mean something.
TEST_F(Sharing, OthersAreNeverRefusedWhileTheEngineReads) {
    const std::wstring path = Path(L"busy.dfu"), moved = Path(L"busy-moved.dfu");
    const Bytes file = PlainDfu(16u << 20);
    ASSERT_TRUE(WriteFileBytes(path, file));

    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::atomic<long> validations{0};
    std::thread engine([&] {
        while (!stop.load()) {
            inside.store(1);
            Valid(path);
            inside.store(0);
            validations.fetch_add(1);
        }
    });

    int overlapping = 0, refused = 0;
    DWORD lastError = 0;
    const Deadline deadline(20000);
    while (overlapping < 40 && !deadline.Passed()) {
        if (!inside.load()) {
            YieldProcessor();
            continue;
        }
        // A build writing its output lets readers in but no other writer.
        UniqueHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        const bool opened = static_cast<bool>(writer);
        if (!opened) lastError = GetLastError();
        writer.reset();
        const bool renamed = MoveFileExW(path.c_str(), moved.c_str(), 0) && MoveFileExW(moved.c_str(), path.c_str(), 0);
        if (!renamed) lastError = GetLastError();
        if (inside.load()) {  // still under way: the attempts overlapped a read
            ++overlapping;
            if (!opened || !renamed) ++refused;
        }
    }
    // Deleting is allowed too; the engine then finds nothing, or what it still had open.
    while (!inside.load()) YieldProcessor();
    const bool deleted = DeleteFileW(path.c_str()) != FALSE;
    stop.store(true);
    engine.join();

    EXPECT_GE(overlapping, 40) << "too few attempts overlapped a validation to tell (" << validations.load() << " validations)";
    EXPECT_EQ(refused, 0) << "refused with error " << lastError;
    EXPECT_TRUE(deleted) << GetLastError();
    EXPECT_FALSE(Valid(path)) << "deleted";
}

// A writer that rewrites, grows and truncates the file while the engine reads
// it: every answer comes back (no crash, no hang), and once the writer is done
// the file is judged on what it then holds.
TEST_F(Sharing, AFileChangingWhileReadIsJudgedOnTheBytesItHas) {
    const std::wstring path = Path(L"changing.dfu");
    const Bytes good = PlainDfu(3u << 20, 2), other = PlainDfu((5u << 20) + 3, 3);
    ASSERT_TRUE(WriteFileBytes(path, good));

    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::thread engine([&] {
        while (!stop.load()) {
            Valid(path);
            answers.fetch_add(1);
        }
    });
    {
        UniqueHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(writer);
        for (int round = 0; round < 60; ++round) {
            const Bytes& bytes = round % 2 ? other : good;
            LARGE_INTEGER end;
            end.QuadPart = static_cast<LONGLONG>(round % 3 == 0 ? bytes.size() / 3 : bytes.size());
            ASSERT_TRUE(WriteAt(writer.get(), 0, bytes));
            ASSERT_TRUE(SetFilePointerEx(writer.get(), end, nullptr, FILE_BEGIN));
            ASSERT_TRUE(SetEndOfFile(writer.get())) << GetLastError();
        }
        stop.store(true);
    }
    engine.join();
    EXPECT_GT(answers.load(), 0);

    ASSERT_TRUE(WriteFileBytes(path, other));
    EXPECT_TRUE(Valid(path));
    Bytes cut(other.begin(), other.end() - 1);
    ASSERT_TRUE(WriteFileBytes(path, cut));
    EXPECT_FALSE(Valid(path));
}

// The engine reads along with a writer; the handler, which opens the file
// denying write access, does not: the tip fails and the help texts name the
// full path. Pellarin.DLL and the real Ostrel.dll and Quenwick.exe are the
// ones beside this program.
class HandlerWithRealEngine : public Sharing {
protected:
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        s_pServer = new ServerDll(ProgramFolder() + L"Pellarin.DLL");
    }
    static void TearDownTestSuite() {
        delete s_pServer;
        s_pServer = nullptr;
        CoUninitialize();
    }
    void SetUp() override {
        Sharing::SetUp();
        ASSERT_TRUE(s_pServer->Loaded()) << "Pellarin.DLL does not load";
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(s_pServer->GetClassObject(CLSID_DFUShellExt, IID_IClassFactory, factory.put_void()), S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersistFile, m_persist.put_void()), S_OK);
        ASSERT_EQ(m_persist.query(IID_IQueryInfo, m_info), S_OK);
        ASSERT_EQ(m_persist.query(IID_IContextMenu, m_menu), S_OK);
    }

    HRESULT Tip(const std::wstring& path, std::wstring& tip) {
        tip.clear();
        HRESULT hr = m_persist->Load(path.c_str(), STGM_READ);
        if (FAILED(hr)) return hr;
        WCHAR* pTip = reinterpret_cast<WCHAR*>(1);
        hr = m_info->GetInfoTip(0, &pTip);
        if (pTip) tip = pTip;
        CoTaskMemFree(pTip);
        return hr;
    }

    // The plain item's help text, or empty when the menu has no item.
    std::wstring PlainHelpText(const std::wstring& path) {
        if (FAILED(m_persist->Load(path.c_str(), STGM_READ))) return L"?";
        UniqueAny<HMENU, DestroyMenu, IsMenuHandle> menu(CreatePopupMenu());
        HRESULT hr = m_menu->QueryContextMenu(menu.get(), 0, 1, 0x7FFF, CMF_NORMAL);
        if (FAILED(hr) || HRESULT_CODE(hr) == 0) return L"";
        wchar_t text[1024] = {};
        if (m_menu->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<LPSTR>(text), 1024) != S_OK)
            return L"?";
        return text;
    }
    static bool IsMenuHandle(HMENU h) { return h != nullptr; }

    static ServerDll* s_pServer;
    ComPtr<IPersistFile> m_persist;
    ComPtr<IQueryInfo> m_info;
    ComPtr<IContextMenu> m_menu;
};
ServerDll* HandlerWithRealEngine::s_pServer = nullptr;

TEST_F(HandlerWithRealEngine, FileHeldForWritingElsewhere) {
    const std::wstring path = Path(L"held.dfu");
    ASSERT_TRUE(WriteFileBytes(path, PlainDfu(3000)));
    const std::wstring byTitle = L"Download 'held.dfu' using the Marivex Device Firmware Upgrade Wizard";
    const std::wstring byPath = L"Download '" + path + L"' using the Marivex Device Firmware Upgrade Wizard";

    std::wstring tip;
    ASSERT_EQ(Tip(path, tip), S_OK) << "nobody holds the file yet";
    EXPECT_NE(tip.find(L"File: \t\theld.dfu\n"), std::wstring::npos) << "tip: " << Utf8(tip);
    EXPECT_EQ(PlainHelpText(path), byTitle);

    // Writers that let readers in, as a build writing its output does.
    for (DWORD share : {DWORD(FILE_SHARE_READ), DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)}) {
        UniqueHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(writer);
        EXPECT_TRUE(Valid(path)) << "the engine reads along with the writer (share " << share << ")";
        EXPECT_EQ(Tip(path, tip), E_FAIL) << "share " << share;
        EXPECT_TRUE(tip.empty());
        EXPECT_EQ(PlainHelpText(path), byPath) << "share " << share;
    }
    EXPECT_EQ(Tip(path, tip), S_OK) << "the writer is gone";
    EXPECT_EQ(PlainHelpText(path), byTitle);
}

}  // namespace
