// Runs a program to its end and captures what it writes: the tests' one way
// of driving dfushell, regscript, regsvr32, cscript and the other helpers.
#pragma once

#include <windows.h>

#include <string>

struct ProgramResult {
    bool started = false;
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
    std::string err;  // empty unless standard error is captured on its own
};

// Where the program's standard error goes.
enum class ErrorStream { Separate, WithOutput, Inherited };

namespace run_program_detail {
inline std::string ReadAll(HANDLE h) {
    std::string s;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
    return s;
}
}  // namespace run_program_detail

// commandLine is the whole command line; application, when given, is the
// program to start (else the command line's first word names it).
inline ProgramResult RunProgram(const std::wstring& commandLine, ErrorStream errors = ErrorStream::Separate,
                                const wchar_t* application = nullptr, DWORD timeoutMs = 60000) {
    ProgramResult r;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &sa, 0)) return r;
    if (errors == ErrorStream::Separate && !CreatePipe(&errRead, &errWrite, &sa, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return r;
    }
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    if (errRead) SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite;
    si.hStdError = errors == ErrorStream::Separate     ? errWrite
                   : errors == ErrorStream::WithOutput ? outWrite
                                                       : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::wstring writable = commandLine;  // CreateProcessW may write into it
    r.started = CreateProcessW(application, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                               &pi) != FALSE;
    CloseHandle(outWrite);
    if (errWrite) CloseHandle(errWrite);
    if (r.started) {
        r.out = run_program_detail::ReadAll(outRead);
        if (errRead) r.err = run_program_detail::ReadAll(errRead);
        WaitForSingleObject(pi.hProcess, timeoutMs);
        GetExitCodeProcess(pi.hProcess, &r.exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(outRead);
    if (errRead) CloseHandle(errRead);
    return r;
}
