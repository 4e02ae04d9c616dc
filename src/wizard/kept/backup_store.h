// Where the wizard keeps what a download erases, and the files it writes of a
// device's memory: each a DFU file made by the core (BuildDfuFile), written
// as a new file (never over one) and read back through the engine before it
// counts as kept. Copies live in the user's local application data, in
// Pellarin\Backups, one per board and time: the last kBackupsKept complete
// copies of each board stay, and every copy younger than kKeepYoungerDays.
//
// A series: a download that changed a board and did not finish opens one,
// naming the copy taken before that first change (the original); the next
// download to finish on that board ends it. A copy taken while a series is
// open is of a half-written device: it is kept, marked so, and never offered
// as what was there: the original is.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wizard/core/dfu_host.h"

namespace quenwick {

constexpr size_t kBackupsKept = 10;
constexpr unsigned kKeepYoungerDays = 7;

// %LOCALAPPDATA%\Pellarin (the records' and the copies' folder), made when
// missing. False with a sentence.
bool ProductFolder(std::wstring& strFolder, std::wstring& strError);
// %LOCALAPPDATA%\Pellarin\Backups, made when missing. False with a sentence.
bool BackupFolder(std::wstring& strFolder, std::wstring& strError);

// A board's name among the copies: "1209-2001", or with its serial number
// "1209-2001 serial A1" (characters a file name cannot hold become '_').
std::wstring BoardName(uint16_t nVendor, uint16_t nProduct, const std::wstring& strSerial);

// What a copy's name says besides its board and time.
struct CopyMarks {
    int nMemory = -1;           // " memory N": the plain memory it came from (a device with several)
    bool bHalfWritten = false;  // " half-written": taken while a series was open
    unsigned nCopy = 1;         // " (N)": the Nth copy of that second
};

// "1209-2001 2026-12-14 02-30-05.dfu", "1209-2001 serial A1 2026-12-14
// 02-30-05 memory 1 half-written (2).dfu".
std::wstring BackupFileName(const std::wstring& strBoard, const SYSTEMTIME& t, const CopyMarks& marks = CopyMarks());
// Whether name is a copy of the board as the wizard names them; its marks.
bool ParseBackupName(const std::wstring& strName, const std::wstring& strBoard, CopyMarks& marks);
// The memory a copy at strPath came from, as its name says; -1 when the name
// says none (or is not a copy's).
int MemoryInCopyName(const std::wstring& strPath);

// A file found where old ones are pruned.
struct FoundFile {
    std::wstring strName;
    uint64_t nWritten = 0;  // when it was last written, in FILETIME units
    bool bComplete = true;  // counts among the nKeep (a half-written copy does not)
};
// The files to delete: all but the newest nKeep complete ones (by when they
// were written, not by a date in a name) and those younger than a week at
// nNow, never one named in spare (compared without regard to case).
std::vector<std::wstring> FilesToPrune(std::vector<FoundFile> files, size_t nKeep, uint64_t nNow,
                                       const std::vector<std::wstring>& spare);
// The system's time now, in FILETIME units.
uint64_t FileTimeNow();

// Writes bytes to a new file at strPath, never over an existing one (then
// bExists is set). False with a sentence; a file half written is removed.
bool WriteNewFile(const std::wstring& strPath, const std::vector<uint8_t>& bytes, bool& bExists,
                  std::wstring& strError);

// Reads the file back through the engine and compares what it reports with
// what was meant to be in it: the same IDs, kind, targets, elements and bytes.
bool CheckWrittenFile(const std::wstring& strPath, const FirmwareImage& expected, std::wstring& strError);

// Deletes the board's copies in strFolder that FilesToPrune names (spare
// holds paths), never a file whose name the wizard did not give.
void PruneBackups(const std::wstring& strFolder, const std::wstring& strBoard, size_t nKeep,
                  const std::vector<std::wstring>& spare, uint64_t nNow = FileTimeNow());

// The board's open series: true with the original's path (empty when none
// was kept, /nobackup) when one is open.
bool ReadSeries(const std::wstring& strFolder, const std::wstring& strBoard, std::wstring& strOriginal);
// Opens the board's series with its original (a series open stays as it is).
void OpenSeries(const std::wstring& strFolder, const std::wstring& strBoard, const std::wstring& strOriginal);
// Ends the board's series: a download finished on it.
void EndSeries(const std::wstring& strFolder, const std::wstring& strBoard);

// The keeper a download hands what it is about to erase.
class FileKeeper : public IBackupKeeper {
public:
    // strFolder empty: BackupFolder. strSpare: a file never deleted among the
    // old copies (the one being downloaded, when it is a copy itself).
    // pTime: the time the copy is named for; null, the local time when kept.
    explicit FileKeeper(std::wstring strFolder = L"", std::wstring strSpare = L"", const SYSTEMTIME* pTime = nullptr);
    // A plain device that gives nothing back: true stops the download (no
    // copy can be kept, and no one was asked); false lets it go on.
    void RequireCopy(bool bRequire) { m_bRequireCopy = bRequire; }
    bool Keep(const FirmwareImage& backup, const DeviceReport& device, std::string& strWhy) override;
    // The copy kept; empty until then.
    const std::wstring& Path() const { return m_strPath; }
    // Keep failed on the file system's side (the folder, the disk, the check).
    bool Failed() const { return m_bFailed; }
    // The device gave back nothing, so nothing was kept.
    bool GaveNothing() const { return m_bGaveNothing; }
    // Set once Keep ran: the folder and the board; whether a series was open
    // (the copy is of a half-written device), and its original.
    const std::wstring& Folder() const { return m_strFolder; }
    const std::wstring& Board() const { return m_strBoard; }
    bool SeriesWasOpen() const { return m_bSeriesOpen; }
    const std::wstring& Original() const { return m_strOriginal; }

private:
    std::wstring m_strFolder, m_strSpare, m_strPath, m_strBoard, m_strOriginal;
    bool m_bHasTime = false, m_bFailed = false, m_bRequireCopy = false, m_bGaveNothing = false, m_bSeriesOpen = false;
    SYSTEMTIME m_time = {};
    bool Fail(const std::wstring& strWhy, std::string& strOut);
};

// Puts strNew in the place of strReplaced as the system replaces a document
// (ReplaceFileW): the replaced file's attributes and permissions go to the
// new one, and the old one is kept beside it as a backup until the new one
// is in place. False with a sentence; then strReplaced is as it was.
bool ReplaceKeeping(const std::wstring& strReplaced, const std::wstring& strNew, std::wstring& strError);

// A device's memory to a new file, checked through the engine. Done; Refused
// when the file exists (nothing written over); NotKept when it cannot be
// written or does not read back as written (nothing left behind).
Outcome WriteMemoryFile(const std::wstring& strPath, const FirmwareImage& memory, std::wstring& strError);

}  // namespace quenwick
