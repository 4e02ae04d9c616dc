// Validation of a DFU file on disk: the parser fed from the file system.
#pragma once

#include <windows.h>

#include "engine/dfu_parser.h"

namespace dfu {

// The file is read once, in blocks of this size, through at most a few such
// buffers whatever its size.
constexpr DWORD kReadBlockSize = 1u << 20;
// From this size on a second thread reads ahead while the caller parses;
// below it, starting that thread would cost more than it saves.
constexpr LONGLONG kReadAheadFrom = 8LL * kReadBlockSize;

// Opens the file for reading only, with others denied write access (so a file
// that another program holds open for writing does not open), reads it once
// and judges it. false for anything that is not a readable regular file,
// including paths of MAX_PATH characters or more. Never writes to the file.
bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info);

}  // namespace dfu
