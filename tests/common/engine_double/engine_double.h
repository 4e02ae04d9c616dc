// The engine double's answers (see ostrel_double.cpp), as the tests set them,
// and its counters, read from the Ostrel.dll loaded in this process.
#pragma once

#include <windows.h>

#include <string>

#include "common/dll.h"
#include "common/files.h"

// What the double answers for the file at path: lines such as "valid=1",
// "description=ABC", "vendor=0123". False when the answer cannot be written.
inline bool SetEngineAnswer(const std::wstring& path, const std::string& answer) {
    return WriteFileBytes(path + L".engine", answer);
}

// The ports and devices it lists, '|' between names; null for none. Programs
// started afterwards inherit them.
inline void SetEnginePorts(const wchar_t* names) { SetEnvironmentVariableW(L"OSTREL_DOUBLE_PORTS", names); }
inline void SetEngineDevices(const wchar_t* names) { SetEnvironmentVariableW(L"OSTREL_DOUBLE_DEVICES", names); }

namespace engine_double_detail {
inline LONG Counter(const char* name) {
    auto* pfn = FindExport<LONG()>(GetModuleHandleW(L"Ostrel.dll"), name);
    return pfn ? pfn() : -1;
}
}  // namespace engine_double_detail

// Whether the Ostrel.dll loaded in this process is the double.
inline bool EngineIsTheDouble() {
    return FindExport<LONG()>(GetModuleHandleW(L"Ostrel.dll"), "OstrelDoubleValidations") != nullptr;
}
// How often its InitDLL ran, and how often it was asked about a file, since
// it was loaded; -1 when the loaded engine is not the double.
inline LONG EngineInitCalls() { return engine_double_detail::Counter("OstrelDoubleInitCalls"); }
inline LONG EngineValidations() { return engine_double_detail::Counter("OstrelDoubleValidations"); }
// How many of those came through a handle of the open file (OstrelReadOpenFileReport).
inline LONG EngineOpenFileReports() { return engine_double_detail::Counter("OstrelDoubleOpenFileReports"); }
