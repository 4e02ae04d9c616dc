// The identifiers that the handler, the server frame and registration share.
#pragma once

#include <windows.h>

// {5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}
inline constexpr CLSID CLSID_DFUShellExt = {0x5E21A4CF, 0x3B7D, 0x4F08, {0xA6, 0xE2, 0x47, 0xC9, 0xD0, 0x3B, 0x1E, 0x85}};
// {5E21A4C1-3B7D-4F08-A6E2-47C9D03B1E85}, version 1.0
inline constexpr GUID LIBID_PELLARINLib = {0x5E21A4C1, 0x3B7D, 0x4F08, {0xA6, 0xE2, 0x47, 0xC9, 0xD0, 0x3B, 0x1E, 0x85}};
// {5E21A4CE-3B7D-4F08-A6E2-47C9D03B1E85}
inline constexpr IID IID_IDFUShellExt = {0x5E21A4CE, 0x3B7D, 0x4F08, {0xA6, 0xE2, 0x47, 0xC9, 0xD0, 0x3B, 0x1E, 0x85}};

// CLSID_DFUShellExt in registry text form, braces included. Registration writes it as the value
// name in the shell's approval list, so it must change with that GUID.
inline constexpr const wchar_t kClsidText[] = L"{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}";
// The versioned ProgID; the next line names the same class without the version suffix.
inline constexpr const wchar_t kProgId[] = L"Pellarin.DFUShellExt.1";
inline constexpr const wchar_t kVersionIndependentProgId[] = L"Pellarin.DFUShellExt";
