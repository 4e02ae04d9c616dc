// Text that every layer writes the same way: UTF-8 <-> UTF-16, hexadecimal
// numbers, and the system's words for an error code.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

// UTF-16 -> UTF-8 and back; text that does not convert gives an empty string.
std::string Utf8(std::wstring_view text);
std::wstring Utf16(std::string_view text);

// "0x" then at least nDigits upper-case hexadecimal digits: HexText(0x12, 4)
// is "0x0012", HexText(0x80004005) is "0x80004005". A negative HRESULT passed
// in reads as its 32 bits.
std::wstring HexText(std::uint32_t n, int nDigits = 8);

// The system's message for a Win32 error or an HRESULT as FormatMessage gives
// it, line break and all: its %1 filled with pszInsert, or every insert left as
// it stands when pszInsert is null. Empty when the system has no message.
std::wstring SystemMessage(DWORD nError, const wchar_t* pszInsert = nullptr);

// The message without its closing full stop and line break, so that it reads
// inside a sentence of ours; "error 0x0000007B" when the system has none.
std::wstring SystemText(DWORD nError);
