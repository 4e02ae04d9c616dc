// A register pass that runs out of memory at any allocation leaves the
// registry exactly as it was: every change is in the undo journal before it
// is made. And an undo that itself runs out of memory says so: the pass
// returns HRESULT_FROM_WIN32(ERROR_CAN_NOT_COMPLETE), each failed undo step
// leaves a trace line and a line of what is left, and regscript's sentence
// names them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/alloc_failure.h"
#include "common/registry.h"
#include "registration/script_apply.h"
#include "registry_links.h"
#include "../../tools/regscript/failure_text.h"

namespace {

const wchar_t kTestRoot[] = L"Software\\PellarinTest";
const wchar_t kBase[] = L"Software\\PellarinTest\\O";
const wchar_t kTarget[] = L"Software\\PellarinOomTarget";

// An existing tree with values, subkeys and a link out of the script's tree.
void SetScene() {
    DeleteTreeKeepingTargets(kTestRoot);
    DeleteTreeKeepingTargets(kTarget);
    const std::wstring base = kBase;
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, base + L"\\Existing", nullptr, L"old"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, base + L"\\Existing", L"V", L"old v"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, base + L"\\Existing\\Sub\\Deeper", L"W", L"w"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kTarget, L"T", L"target"));
    ASSERT_TRUE(MakeCurrentUserLink(base + L"\\Existing\\L", kTarget));
}

std::wstring Script(const std::wstring& tail) {
    return L"HKCU { NoRemove Software { NoRemove PellarinTest { NoRemove O {\r\n"
           L"Fresh = s 'f' { A { B = d 1 } } "
           L"Existing = s 'changed' { val V = b 0a0b val New = s n ForceRemove Sub { X = s x } Delete L Made } "
           L"Delete Nothing NewToo " + tail + L"\r\n} } } }";
}

// Trace lines, caught in fixed storage: nothing may be allocated while an
// allocation failure is armed.
constexpr DWORD kPrintWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C
struct Lines {
    wchar_t lines[64][512];
    int n;
};
Lines g_trace, g_narrowTrace;

// A system that knows only the narrow form raises that one alone.
LONG CALLBACK CatchDebugPrint(EXCEPTION_POINTERS* pInfo) {
    const EXCEPTION_RECORD& r = *pInfo->ExceptionRecord;
    if (r.NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    if (r.ExceptionCode == kPrintWide && g_trace.n < 64) {
        lstrcpynW(g_trace.lines[g_trace.n++], reinterpret_cast<const wchar_t*>(r.ExceptionInformation[1]), 512);
    } else if (r.ExceptionCode == DBG_PRINTEXCEPTION_C && g_narrowTrace.n < 64) {
        const char* psz = reinterpret_cast<const char*>(r.ExceptionInformation[1]);
        wchar_t* pLine = g_narrowTrace.lines[g_narrowTrace.n++];
        int i = 0;
        for (; psz[i] && i < 511; ++i) pLine[i] = static_cast<unsigned char>(psz[i]);
        pLine[i] = 0;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

class ScriptOutOfMemory : public testing::Test {
protected:
    void SetUp() override { m_hHandler = AddVectoredExceptionHandler(1, CatchDebugPrint); }
    void TearDown() override {
        RemoveVectoredExceptionHandler(m_hHandler);
        DeleteTreeKeepingTargets(kTestRoot);
        DeleteTreeKeepingTargets(kTarget);
    }
    PVOID m_hHandler = nullptr;
};

TEST_F(ScriptOutOfMemory, EveryFailedAllocationLeavesTheRegistryAsItWas) {
    const std::wstring text = Script(L"");
    bool bFinished = false;
    for (long n = 1; n < 5000 && !bFinished; ++n) {
        SCOPED_TRACE(n);
        SetScene();
        const std::wstring before = LinkAwareText(kBase), target = LinkAwareText(kTarget);
        CRegistryScript script;
        FailNthAllocation(n);
        const HRESULT hr = script.ApplyText(text.c_str(), TRUE);
        if (!StopFailing()) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_NE(LinkAwareText(kBase), before);
            bFinished = true;
            continue;
        }
        ASSERT_EQ(hr, E_OUTOFMEMORY);
        ASSERT_EQ(LinkAwareText(kBase), before);
        ASSERT_EQ(LinkAwareText(kTarget), target);
    }
    EXPECT_TRUE(bFinished);
}

TEST_F(ScriptOutOfMemory, AnUndoThatCannotFinishSaysWhatIsLeft) {
    const std::wstring text = Script(std::wstring(300, L'L'));  // a key name the registry refuses
    int nIncomplete = 0;
    bool bFinished = false;
    for (long n = 1; n < 5000 && !bFinished; ++n) {
        SCOPED_TRACE(n);
        SetScene();
        const std::wstring before = LinkAwareText(kBase), target = LinkAwareText(kTarget);
        CRegistryScript script;
        g_trace.n = g_narrowTrace.n = 0;
        FailNthAllocation(n);
        const HRESULT hr = script.ApplyText(text.c_str(), TRUE);
        bFinished = !StopFailing();
        if (hr == DISP_E_EXCEPTION || hr == E_OUTOFMEMORY) {
            ASSERT_EQ(LinkAwareText(kBase), before);
            ASSERT_TRUE(script.LeftChanged().empty());
            continue;
        }
        ASSERT_EQ(hr, HRESULT_FROM_WIN32(ERROR_CAN_NOT_COMPLETE));
        ++nIncomplete;
        const Lines& trace = g_trace.n ? g_trace : g_narrowTrace;
        EXPECT_EQ(script.PassFailure(), DISP_E_EXCEPTION);
        EXPECT_NE(LinkAwareText(kBase), before);
        EXPECT_EQ(LinkAwareText(kTarget), target);  // nothing outside, even now
        ASSERT_FALSE(script.LeftChanged().empty());
        // Each step left has its trace line, then the pass its own.
        ASSERT_EQ(trace.n, static_cast<int>(script.LeftChanged().size()) + 1);
        for (size_t i = 0; i < script.LeftChanged().size(); ++i) {
            const std::wstring line = trace.lines[i];
            EXPECT_NE(line.find(L": undo: " + script.LeftChanged()[i] + L" failed: 0x80070008\n"), std::wstring::npos)
                << testing::PrintToString(line);
            EXPECT_NE(script.LeftChanged()[i].find(L"HKCU\\Software\\PellarinTest\\O\\"), std::wstring::npos);
        }
        EXPECT_NE(std::wstring(trace.lines[trace.n - 1]).find(L"CRegistryScript::ApplyText failed: 0x800703EB"),
                  std::wstring::npos)
            << testing::PrintToString(std::wstring(trace.lines[trace.n - 1]));
        const std::wstring sentence = ApplyFailureText(L"s.rgs", hr, TRUE, script);
        EXPECT_NE(sentence.find(L"the script s.rgs could not be applied: it has a syntax error"), std::wstring::npos);
        EXPECT_NE(sentence.find(L"the registry may be left changed"), std::wstring::npos) << testing::PrintToString(sentence);
        for (const auto& line : script.LeftChanged()) EXPECT_NE(sentence.find(L"\n  " + line), std::wstring::npos);
    }
    EXPECT_TRUE(bFinished);
    EXPECT_GT(nIncomplete, 0);
}

}  // namespace
