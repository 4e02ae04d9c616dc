// Starting programs from the tests: run to the end with what they write
// captured (the tests' one way of driving dfushell, regscript, cscript and the
// other helpers), or started and waited for without any handle of ours.
#pragma once

#include <windows.h>

#include <string>

#include "base/own.h"

struct ProgramResult {
    bool started = false;
    DWORD startError = 0;  // the system's error when it could not be started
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
    if (!r.started) r.startError = GetLastError();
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

// The exit code of a program that could not be started or did not end in time.
constexpr DWORD kNoExitCode = 0xFFFFFFFF;

// Starts the command line (application, when given, is the program; else the
// command line's first word names it) without handing it any handle of ours,
// so that nothing it starts can hold a pipe of the caller open. The process,
// or an empty owner and the system's error in *pnError (when given).
inline UniqueHandle StartProgram(const std::wstring& commandLine, const wchar_t* application = nullptr,
                                 DWORD* pnError = nullptr) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::wstring writable = commandLine;  // CreateProcessW may write into it
    if (!CreateProcessW(application, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        if (pnError) *pnError = GetLastError();
        return UniqueHandle();
    }
    UniqueHandle thread(pi.hThread);
    return UniqueHandle(pi.hProcess);
}

// The process's exit code once it ends, within timeoutMs; kNoExitCode when
// it is still running then.
inline DWORD WaitForExit(HANDLE process, DWORD timeoutMs = INFINITE) {
    DWORD code = kNoExitCode;
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code))
        return kNoExitCode;
    return code;
}

// Both: the exit code, or kNoExitCode when it could not be started or did not end within timeoutMs.
inline DWORD RunAndWait(const std::wstring& commandLine, DWORD timeoutMs = INFINITE) {
    const UniqueHandle process = StartProgram(commandLine);
    return process ? WaitForExit(process.get(), timeoutMs) : kNoExitCode;
}
