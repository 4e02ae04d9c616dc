// Where the wizard keeps what a download erases, and the files it writes of a
// device's memory: each a DFU file made by the core (BuildDfuFile), written
// as a new file (never over one) and read back through the engine before it
// counts as kept. Copies live in the user's local application data, in
// Pellarin\Backups, one per device and time; the last kBackupsKept of each
// device stay.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wizard/core/dfu_host.h"

namespace quenwick {

constexpr size_t kBackupsKept = 10;

// %LOCALAPPDATA%\Pellarin (the records' and the copies' folder), made when
// missing. False with a sentence.
bool ProductFolder(std::wstring& strFolder, std::wstring& strError);
// %LOCALAPPDATA%\Pellarin\Backups, made when missing. False with a sentence.
bool BackupFolder(std::wstring& strFolder, std::wstring& strError);

// "1209-2001 2026-12-14 02-30-05.dfu"; the second copy of the same second
// "1209-2001 2026-12-14 02-30-05 (2).dfu", and so on.
std::wstring BackupFileName(uint16_t nVendor, uint16_t nProduct, const SYSTEMTIME& t, unsigned nCopy = 1);

// Writes bytes to a new file at strPath, never over an existing one (then
// bExists is set). False with a sentence; a file half written is removed.
bool WriteNewFile(const std::wstring& strPath, const std::vector<uint8_t>& bytes, bool& bExists,
                  std::wstring& strError);

// Reads the file back through the engine and compares what it reports with
// what was meant to be in it: the same IDs, kind, targets, elements and bytes.
bool CheckWrittenFile(const std::wstring& strPath, const FirmwareImage& expected, std::wstring& strError);

// Deletes the device's oldest copies in strFolder beyond the newest nKeep
// (by the time in their names), never strSpare, and never a file whose name
// the wizard did not give.
void PruneBackups(const std::wstring& strFolder, uint16_t nVendor, uint16_t nProduct, size_t nKeep,
                  const std::wstring& strSpare);

// The keeper a download hands what it is about to erase.
class FileKeeper : public IBackupKeeper {
public:
    // strFolder empty: BackupFolder. strSpare: a file never deleted among the
    // old copies (the one being downloaded, when it is a copy itself).
    // pTime: the time the copy is named for; null, the local time when kept.
    explicit FileKeeper(std::wstring strFolder = L"", std::wstring strSpare = L"", const SYSTEMTIME* pTime = nullptr);
    bool Keep(const FirmwareImage& backup, std::string& strWhy) override;
    // The copy kept; empty until then.
    const std::wstring& Path() const { return m_strPath; }
    // Keep failed on the file system's side (the folder, the disk, the check).
    bool Failed() const { return m_bFailed; }

private:
    std::wstring m_strFolder, m_strSpare, m_strPath;
    bool m_bHasTime = false, m_bFailed = false;
    SYSTEMTIME m_time = {};
    bool Fail(const std::wstring& strWhy, std::string& strOut);
};

// A device's memory to a new file, checked through the engine. Done; Refused
// when the file exists (nothing written over); NotKept when it cannot be
// written or does not read back as written (nothing left behind).
Outcome WriteMemoryFile(const std::wstring& strPath, const FirmwareImage& memory, std::wstring& strError);

}  // namespace quenwick
