// Validation of a DFU file on disk: the parser fed from the file system.
#pragma once

#include <windows.h>

#include "engine/dfu_parser.h"

namespace dfu {

// The file is read once, by one thread, in blocks of this size through one
// buffer: small enough to stay in the core's cache between the read and the
// CRC, and to come from the heap's free lists rather than fresh pages on
// every call.
constexpr DWORD kReadBlockSize = 64u * 1024;

// Opens the file for reading, sharing read, write and delete access with
// everyone (so no other program is ever refused because of it), reads the
// bytes the file has at that moment, at most its size when opened, and judges
// them. false for anything that is not a readable regular file, including
// paths of MAX_PATH characters or more. Never writes to the file.
bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info);

}  // namespace dfu
