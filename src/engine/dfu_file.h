// Validation of a DFU file on disk: the parser fed from the file system.
#pragma once

#include <windows.h>

#include <cstdint>

#include "engine/dfu_parser.h"

namespace dfu {

// The file is read once, by one thread, in blocks of this size through one
// buffer: small enough to stay in the core's cache between the read and the
// CRC, and to come from the heap's free lists rather than fresh pages on
// every call.
constexpr DWORD kReadBlockSize = 64u * 1024;

// No device takes a larger image; a larger file is refused by its size
// before it is opened, so the shell's thread never waits for its bytes.
constexpr std::uint64_t kMaxFileSize = 256ull * 1024 * 1024;

// MinGW's headers predate the cloud files' attributes; the values are the
// system's.
#ifndef FILE_ATTRIBUTE_RECALL_ON_OPEN
#define FILE_ATTRIBUTE_RECALL_ON_OPEN 0x00040000
#endif
#ifndef FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
#define FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS 0x00400000
#endif

// The attributes of a file whose bytes are elsewhere (offline storage, a
// cloud folder's online-only file): opening or reading it would fetch them.
constexpr DWORD kNotHereAttributes =
    FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_OPEN | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;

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

// The verdict alone, stopping early: true when valid, and then info is filled.
bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info);

}  // namespace dfu
