// One download from start to end: the link named on the command line opened,
// the DFU host run over it, the outcome in a sentence; likewise a copy of a
// device's memory to a file, and a comparison of a device with a file. Runs
// on whatever thread calls it (the window's worker, or the main thread when
// unattended).
#pragma once

#include <memory>
#include <string>

#include "wizard/core/dfu_host.h"
#include "wizard/shared/firmware_file.h"
#include "wizard/shared/request.h"

namespace quenwick {

// A port or device, named by the person or the command line, reached the
// same way for a probe and for a download.
class Target {
public:
    virtual ~Target() = default;
    virtual HostResult Probe() = 0;  // what it is; changes nothing
    // pKeeper: what the download erases is read and kept there first; null: nothing is.
    virtual DownloadResult Download(const FirmwareImage& image, IHostEvents& events, IBackupKeeper* pKeeper) = 0;
    // The device's whole readable memory (ReadDevice; a plain device's memory
    // nPlainAlternate, or its only one); changes nothing.
    virtual DownloadResult Read(IHostEvents& events, FirmwareImage& memory, int nPlainAlternate) = 0;
    // The device compared with the image where it has data (Verify); changes nothing.
    virtual DownloadResult Verify(const FirmwareImage& image, IHostEvents& events) = 0;
};

// Opens the serial port, or names the USB device (by name, and serial number
// or location where given; each call opens it); null
// with the outcome and a sentence in failure when that cannot be. A request
// that names no port or device is refused, never taken for USB.
std::unique_ptr<Target> OpenTarget(const Request& request, DownloadResult& failure);

// The download the request names. Unless request.bNoBackup, what it erases is
// read and kept first as a new file among the user's copies (backup_store.h);
// strBackup names it, and so does the sentence, with the command line that
// puts it back when the download failed after something was changed. When
// it cannot be kept: NotKept, and nothing on the device changed. The record
// of the download (with the file's facts, when known) is kept as a log.
DownloadResult RunDownload(const Request& request, const FirmwareImage& image, IHostEvents& events,
                           const FileFacts& facts = FileFacts());

// /upload: the device's whole readable memory to the new file
// request.strFile. Refused when the file exists (checked before the device
// is asked); NotKept when the device cannot give it or the file cannot be
// written and checked. Nothing on the device changes.
DownloadResult RunUpload(const Request& request, IHostEvents& events);

// The window's save into a file the person chose to replace: what the device
// holds is written beside it and checked first, and put over it only then;
// a file that does not exist is made as by RunUpload.
DownloadResult RunUploadReplacing(const Request& request, IHostEvents& events);

// /verify: the device compared with the image where the image has data:
// Done when equal, ReadBackDiffers naming the first address that differs.
// Nothing on the device changes.
DownloadResult RunVerify(const Request& request, const FirmwareImage& image, IHostEvents& events);

// The command line that downloads strFile to the device the request names:
// Quenwick.exe /serial "COM5" /download "FILE" (or /usb "NAME" with its
// /serialnumber and /location; /memory N where nMemory is not -1), as the
// sentences give it for putting a copy back.
std::wstring DownloadCommandLine(const Request& request, const std::wstring& strFile, int nMemory = -1);

// A reading or comparison that left a board in DFU mode (bLeftInDfuMode)
// says so in place of "Nothing on the device was changed.", and how to
// restart it.
void SayLeftInDfuMode(DownloadResult& r);


}  // namespace quenwick
