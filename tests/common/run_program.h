// Runs a program to its end and captures what it writes: the tests' one way
// of driving dfushell, regscript, regsvr32, cscript and the other helpers.
#pragma once

#include <windows.h>

#include <string>

#include "base/own.h"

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
    UniqueHandle outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(outRead.put(), outWrite.put(), &sa, 0)) return r;
    if (errors == ErrorStream::Separate && !CreatePipe(errRead.put(), errWrite.put(), &sa, 0)) return r;
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    if (errRead) SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite.get();
    si.hStdError = errors == ErrorStream::Separate     ? errWrite.get()
                   : errors == ErrorStream::WithOutput ? outWrite.get()
                                                       : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::wstring writable = commandLine;  // CreateProcessW may write into it
    r.started = CreateProcessW(application, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                               &pi) != FALSE;
    // Only the child holds the writing ends now, so the reads end when it does.
    outWrite.reset();
    errWrite.reset();
    if (r.started) {
        UniqueHandle process(pi.hProcess), thread(pi.hThread);
        r.out = run_program_detail::ReadAll(outRead.get());
        if (errRead) r.err = run_program_detail::ReadAll(errRead.get());
        WaitForSingleObject(process.get(), timeoutMs);
        GetExitCodeProcess(process.get(), &r.exitCode);
    }
    return r;
}
