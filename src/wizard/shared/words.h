// Words the run and the window both say: a count of bytes, and a port or
// device by name, so that the pages and the download's record name a target
// alike.
#pragma once

#include <cstdint>
#include <string>

#include "wizard/shared/request.h"

namespace quenwick {

std::wstring Grouped(uint64_t n);  // 1234567 -> "1,234,567"
std::wstring Bytes(uint64_t n);    // "1 byte", "1,024 bytes"

// "COM5 (serial port)", "Board (USB)", "Board (USB, serial number A1, at
// Port_#0001.Hub_#0002)": the words for a target everywhere, the record too.
std::wstring TargetName(Link eLink, const std::wstring& strTarget, const std::wstring& strSerial = L"",
                        const std::wstring& strLocation = L"");

}  // namespace quenwick
