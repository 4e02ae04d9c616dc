// One download from start to end: the link named on the command line opened,
// the DFU host run over it, the outcome in a sentence. Runs on whatever thread
// calls it (the window's worker, or the main thread when unattended).
#pragma once

#include <memory>
#include <string>

#include "wizard/command_line.h"
#include "wizard/core/dfu_host.h"
#include "wizard/firmware_file.h"

namespace quenwick {

struct DownloadResult {
    Outcome eOutcome = Outcome::Done;
    std::wstring strMessage;  // a sentence for the person
    bool bReadBack = false;   // read back and equal
    DeviceEnd eEnd = DeviceEnd::Ready;  // for Done: where the device is left
    bool bComplete = false;             // every block was written, whatever came after
    uint8_t nDeviceStatus = 0;          // the status of a failure the device reported
    std::wstring strRecord;             // the record of the download, plain text
    std::wstring strLogPath;            // where the record was kept, if it could be
};

// A port or device, named by the person or the command line, reached the
// same way for a probe and for a download.
class Target {
public:
    virtual ~Target() = default;
    virtual HostResult Probe() = 0;  // what it is; changes nothing
    virtual DownloadResult Download(const FirmwareImage& image, IHostEvents& events) = 0;
};

// Opens the serial port, or names the USB device (by name, and serial number
// or location where given; each call opens it); null
// with the outcome and a sentence in failure when that cannot be. A request
// that names no port or device is refused, never taken for USB.
std::unique_ptr<Target> OpenTarget(const Request& request, DownloadResult& failure);

// Downloads to the port or device the request names, and keeps the record
// of it (with the file's facts, when known) as a log.
DownloadResult RunDownload(const Request& request, const FirmwareImage& image, IHostEvents& events,
                           const FileFacts& facts = FileFacts());

// How many bytes the image puts on the device.
uint64_t ImageBytes(const FirmwareImage& image);

// UTF-8 (the host's sentences) to UTF-16, and back.
std::wstring Widen(const std::string& s);
std::string Narrow(const std::wstring& w);

}  // namespace quenwick
