// The record of one download: the file, the port or device, each stage with
// its time, and how it ended with the device's status. The same plain text
// goes to the clipboard ("Copy details") and to a log in the user's local
// application data, so that what happened can be shown to someone who helps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wizard/core/dfu_host.h"
#include "wizard/shared/firmware_file.h"

namespace quenwick {

class DownloadRecord {
public:
    // What the download starts from. nStartMs: the clock's time now.
    void Begin(const std::wstring& strFile, const FileFacts& facts, const FirmwareImage& image,
               const std::wstring& strTarget, const std::wstring& strWhen, uint64_t nStartMs);
    // A stage began at nNowMs (only changes are kept).
    void Stage(quenwick::Stage eStage, uint64_t nNowMs);
    // A fact that came up on the way, as a line of its own.
    void Note(const std::wstring& strLine) { m_lines.push_back(strLine); }
    // How it ended.
    void End(Outcome eOutcome, const std::wstring& strMessage, uint8_t nDeviceStatus, uint64_t nNowMs);
    // The whole record as plain text, one fact a line.
    std::wstring Text() const;

private:
    std::vector<std::wstring> m_lines;
    uint64_t m_nStartMs = 0;
    bool m_bStaged = false;
    quenwick::Stage m_eLast = quenwick::Stage::Preparing;
};

// Writes the record as a log under the user's local application data
// (Pellarin\Logs), keeping the last nKeep logs and every one younger than a
// week (never the one just written); the log's path, or empty when it could
// not be written.
std::wstring WriteDownloadLog(const std::wstring& strText, size_t nKeep = 20);

}  // namespace quenwick
