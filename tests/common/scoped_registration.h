// For tests that need Pellarin.DLL registered in the test prefix (dfushell
// finds its handlers through the registry), or need it not registered.
// Whatever registration the prefix had (for example the demo's) is taken off
// for the test and put back afterwards. Tests that use these hold ctest's
// "pellarin_hkcr" resource lock.
#pragma once

#include <windows.h>

#include <string>

// The exit code of "regsvr32 /s [/u] dllPath"; -1 when it did not start.
DWORD Regsvr32(const std::wstring& dllPath, bool unregister = false);

// The in-process server registered for DFUShellExt, empty when none.
std::wstring RegisteredServer();

// Leaves the class unregistered for its lifetime.
class SavedRegistration {
public:
    SavedRegistration();
    ~SavedRegistration();
    SavedRegistration(const SavedRegistration&) = delete;
    SavedRegistration& operator=(const SavedRegistration&) = delete;

private:
    std::wstring m_previous;
};

// Registers the given Pellarin.DLL for its lifetime.
class ScopedRegistration {
public:
    explicit ScopedRegistration(const std::wstring& dllPath) : m_registered(Regsvr32(dllPath) == 0) {}
    bool Registered() const { return m_registered; }

private:
    SavedRegistration m_saved;  // constructed first: the previous registration is off before ours goes on
    bool m_registered;
};
