// One download from start to end: the link named on the command line opened,
// the DFU host run over it, the outcome in a sentence. Runs on whatever thread
// calls it (the window's worker, or the main thread when unattended).
#pragma once

#include <string>

#include "wizard/command_line.h"
#include "wizard/core/dfu_host.h"

namespace quenwick {

struct DownloadResult {
    Outcome eOutcome = Outcome::Done;
    std::wstring strMessage;  // a sentence for the person
    bool bReadBack = false;   // read back and equal
    DeviceEnd eEnd = DeviceEnd::Ready;  // for Done: where the device is left
};

DownloadResult RunDownload(const Request& request, const FirmwareImage& image, IHostEvents& events);

// How many bytes the image puts on the device.
uint64_t ImageBytes(const FirmwareImage& image);

// UTF-8 (the host's sentences) to UTF-16.
std::wstring Widen(const std::string& s);

}  // namespace quenwick
