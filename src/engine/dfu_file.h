// Validation of a DFU file on disk: the parser fed from the file system.
#pragma once

#include <windows.h>

#include <cstdint>

#include "engine/core/dfu_parser.h"
#include "engine/ostrel_report.h"

namespace dfu {

// The file is read once, by one thread, in blocks of this size through one
// buffer: small enough to stay in the core's cache between the read and the
// CRC, and to come from the heap's free lists rather than fresh pages on
// every call.
constexpr DWORD kReadBlockSize = 64u * 1024;

// No device takes a larger image; a larger file is refused by its size
// before it is opened, so the shell's thread never waits for its bytes.
constexpr std::uint64_t kMaxFileSize = 256ull * 1024 * 1024;

// The attributes of a file whose bytes are elsewhere (offline storage, a
// cloud folder's online-only file): opening or reading it would fetch them.
constexpr DWORD kNotHereAttributes = OSTREL_NOT_HERE_ATTRIBUTES;

// Looks at the file's attributes and size first (a folder, an offline or
// online-only file, or one above kMaxFileSize is refused without being
// opened), then opens it for reading, sharing read, write and delete access
// with everyone (so no other program is ever refused because of it), reads
// the bytes the file has at that moment, at most its size when opened, and
// judges them. Anything that is not a readable regular file is refused,
// including paths of MAX_PATH characters or more. Never writes to the file.
//
// bWhole: read to the end even once the bytes rule the file out (so that the
// reason is the suffix's before the structure's, as for the bytes in memory)
// and keep the layout; otherwise stop at the first fault. The verdict is the
// same either way.
void ReadDfuFile(const wchar_t* pszPath, CDfuReport& report, bool bWhole);

// The same for a file the caller holds open (any handle is taken; see
// OstrelReadOpenFileReport): its type, attributes and size by the handle,
// then its bytes from the first, wherever the caller left the file position.
void ReadOpenDfuFile(HANDLE hFile, CDfuReport& report, bool bWhole);

// The verdict alone, stopping early: true when valid, and then info is filled.
bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info);

}  // namespace dfu
