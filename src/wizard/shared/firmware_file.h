// The firmware a DFU file holds, as the engine reports it: a plain DFU file's
// bytes without the suffix, or a DfuSe image's elements by target.
#pragma once

#include <string>

#include "engine/ostrel_report.h"
#include "wizard/core/dfu_host.h"

namespace quenwick {

// What the engine reported of an accepted file, for the file page.
struct FileFacts {
    bool bKnown = false;
    uint64_t nFileSize = 0;
    uint16_t nVendor = 0xFFFF, nProduct = 0xFFFF, nRelease = 0xFFFF;
    uint32_t nCrc = 0;  // the suffix's CRC
    std::wstring strDescription;
};

// Reads the file and asks the engine for its layout. Done and the image
// filled (and the facts, when asked for), or Refused with the engine's reason
// in a sentence.
Outcome LoadFirmware(const std::wstring& strPath, FirmwareImage& image, std::wstring& strError,
                     FileFacts* pFacts = nullptr);

// The engine's reason for a refusal in words (the numbers of the report).
std::wstring DescribeRefusal(const OstrelFileReport& report);

}  // namespace quenwick
