// Validation of a DFU file on disk: the parser fed from the file system.
#pragma once

#include <windows.h>

#include "engine/dfu_parser.h"

namespace dfu {

// The file is read once, in blocks of this size, through at most two such
// buffers whatever its size.
constexpr DWORD kReadBlockSize = 256u * 1024;
// From this size on two threads share the reading; below it, starting the
// second would cost more than it saves.
constexpr LONGLONG kTwoReadersFrom = 8LL << 20;

// Opens the file for reading only, with others denied write access (so a file
// that another program holds open for writing does not open), reads it once
// and judges it. false for anything that is not a readable regular file,
// including paths of MAX_PATH characters or more. Never writes to the file.
bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info);

}  // namespace dfu
