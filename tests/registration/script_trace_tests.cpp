// A failing application of a registry script leaves exactly one trace line,
// written where the failure arises; a successful one leaves none. The lines
// are caught in this process: OutputDebugString raises the debug-print
// exception, which a vectored handler sees before anything else does.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registration/script_apply.h"

namespace {

// DBG_PRINTEXCEPTION_WIDE_C; older headers lack the name.
constexpr DWORD kPrintWide = 0x4001000A;

std::vector<std::wstring>* g_pLines = nullptr;

LONG CALLBACK CatchDebugPrint(EXCEPTION_POINTERS* pInfo) {
    const EXCEPTION_RECORD& r = *pInfo->ExceptionRecord;
    if (!g_pLines || r.NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    // A wide line is raised first; a system that knows only the narrow form
    // raises that one alone, so each line is taken once.
    if (r.ExceptionCode == kPrintWide) {
        g_pLines->push_back(reinterpret_cast<const wchar_t*>(r.ExceptionInformation[1]));
    } else if (r.ExceptionCode == DBG_PRINTEXCEPTION_C) {
        const char* psz = reinterpret_cast<const char*>(r.ExceptionInformation[1]);
        const std::wstring line(psz, psz + strlen(psz));
        if (g_pLines->empty() || g_pLines->back() != line) g_pLines->push_back(line);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The trace lines written during its lifetime.
class TraceCapture {
public:
    TraceCapture() : m_hHandler(AddVectoredExceptionHandler(1, CatchDebugPrint)) { g_pLines = &m_lines; }
    ~TraceCapture() {
        g_pLines = nullptr;
        RemoveVectoredExceptionHandler(m_hHandler);
    }
    // This program's lines only: the test framework reports its own failures the same way.
    std::vector<std::wstring> Lines() const {
        std::vector<std::wstring> lines;
        for (const auto& line : m_lines) {
            if (line.rfind(L"script_trace_tests.exe: ", 0) == 0) lines.push_back(line);
        }
        return lines;
    }

private:
    std::vector<std::wstring> m_lines;
    PVOID m_hHandler;
};

std::wstring Line(const wchar_t* pszFunction, const wchar_t* pszHr) {
    return std::wstring(L"script_trace_tests.exe: ") + pszFunction + L" failed: " + pszHr + L"\n";
}

std::wstring ModulePath(HMODULE hModule) {
    wchar_t szPath[MAX_PATH] = {};
    GetModuleFileNameW(hModule, szPath, MAX_PATH);
    return szPath;
}

const wchar_t kScript[] = L"HKCU { NoRemove Software { NoRemove PellarinTest { Trace = s 'x' } } }";

class ScriptTraceTest : public testing::Test {
protected:
    void SetUp() override {
        m_hModule = LoadLibraryW(L"script_res.dll");
        ASSERT_NE(m_hModule, nullptr);
    }
    void TearDown() override {
        if (m_hModule) FreeLibrary(m_hModule);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\PellarinTest\\Trace");
    }
    HMODULE m_hModule = nullptr;
};

TEST_F(ScriptTraceTest, SuccessLeavesNoLine) {
    TraceCapture capture;
    CRegistryScript script;
    EXPECT_EQ(script.ApplyText(kScript, TRUE), S_OK);
    EXPECT_EQ(script.ApplyText(kScript, FALSE), S_OK);
    EXPECT_EQ(script.ApplyText(L"", TRUE), S_OK);
    EXPECT_TRUE(capture.Lines().empty()) << testing::PrintToString(capture.Lines());
}

TEST_F(ScriptTraceTest, EachFailureLeavesOneLineWhereItArises) {
    const std::wstring module = ModulePath(m_hModule);
    const struct {
        const char* what;
        HRESULT (*apply)(const std::wstring& module);
        HRESULT hr;
        std::wstring line;
    } cases[] = {
        {"fault of the script",
         [](const std::wstring&) { return CRegistryScript().ApplyText(L"HKCU { A = q 'x' }", TRUE); },
         DISP_E_EXCEPTION, Line(L"CRegistryScript::ApplyText", L"0x80020009")},
        {"fault in the unregister pass",
         [](const std::wstring&) { return CRegistryScript().ApplyText(L"HKCU { A\\B }", FALSE); },
         DISP_E_EXCEPTION, Line(L"CRegistryScript::ApplyText", L"0x80020009")},
        {"unknown replacement",
         [](const std::wstring&) { return CRegistryScript().ApplyText(L"HKCU { A = s '%Nope%' }", TRUE); },
         DISP_E_EXCEPTION, Line(L"CRegistryScript::ApplyText", L"0x80020009")},
        // A script resource that fails is traced once, by the text layer's caller.
        {"resource of white space",
         [](const std::wstring& m) { return CRegistryScript().ApplyResource(m.c_str(), 203, TRUE); },
         DISP_E_EXCEPTION, Line(L"CRegistryScript::ApplyText", L"0x80020009")},
        {"no such resource",
         [](const std::wstring& m) { return CRegistryScript().ApplyResource(m.c_str(), 999, TRUE); },
         HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND), Line(L"CRegistryScript::ApplyResource", L"0x80070716")},
        {"no such file",
         [](const std::wstring&) { return CRegistryScript().ApplyResource(L"C:\\no such dir\\x.dll", 102, TRUE); },
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), Line(L"CRegistryScript::ApplyResource", L"0x80070002")},
        {"module's resource missing",
         [](const std::wstring&) { return ApplyScriptResource(GetModuleHandleW(L"script_res.dll"), 999, TRUE); },
         HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND), Line(L"CRegistryScript::ApplyResource", L"0x80070716")},
        {"module unknown",
         [](const std::wstring&) { return ApplyScriptResource(reinterpret_cast<HMODULE>(0x10), 102, TRUE); },
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), Line(L"ApplyScriptResource", L"0x8007007E")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture capture;
        EXPECT_EQ(c.apply(module), c.hr);
        EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{c.line});
    }
}

}  // namespace
