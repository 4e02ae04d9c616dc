// The wizard's words: each text of its pages as a function of what is known
// (the file, the device, the progress, the outcome). No window, no system
// call: the tests read them as a table.
#pragma once

#include <cstdint>
#include <string>

#include "wizard/core/dfu_host.h"
#include "wizard/shared/firmware_file.h"
#include "wizard/shared/request.h"

namespace quenwick {

std::wstring FileName(const std::wstring& strPath);

// The file page: what the engine reported of a file it accepted, and what it holds.
std::wstring DescribeFile(const std::wstring& strPath, const FileFacts& facts, const FirmwareImage& image);

// The device page: what a probed device is, and whether it takes the file.
std::wstring DescribeDevice(const DeviceReport& device);
// What answered, its release beside the file's, what a download would change
// and whether the device takes the file.
std::wstring FitText(const DeviceReport& device, const FileFacts& facts, const FirmwareImage& image, Outcome eFit,
                     const std::string& strWhy);
// A probe that found nothing usable, and what to do.
std::wstring ProbeFailedText(const std::wstring& strTargetName, const HostResult& probe, bool bTargetGiven);

// The download page: the stage with its bytes, and where in the image.
struct ProgressText {
    std::wstring strStatus, strWhere;
};
ProgressText DescribeProgress(const Progress& p, const FirmwareImage& image, const std::wstring& strFile);
// The time left at the pace so far; empty while it cannot be told.
std::wstring TimeLeftText(uint64_t nSeconds);

// The device page for a save: whether the device can give what it holds
// (bCan), and the page's text.
std::wstring SaveFitText(const DeviceReport& device, Link eLink, bool& bCan);
// The job's page: its heading, and for a save, its progress.
std::wstring JobHeading(Task eTask, const std::wstring& strTargetName);
ProgressText DescribeSaveProgress(const Progress& p, const std::wstring& strFile);

// The result page: what a person can do after how the job ended; never
// more than what was seen.
std::wstring Advice(const DownloadResult& r, Task eTask = Task::Download);
// bCheckSkipped: the person skipped the download's check ("Written, not checked").
std::wstring ResultHeading(Outcome e, Task eTask = Task::Download, bool bCheckSkipped = false);

}  // namespace quenwick
