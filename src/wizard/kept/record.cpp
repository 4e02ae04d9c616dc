/*
 * Builds the plain-text record of one download and saves it as a log. Begin starts the lines
 * afresh with the file, its facts, its size and target, and keeps the start time that Stage and
 * End measure from, so it must come first. Stage adds a timed line only when the stage changes,
 * Note and End append, and Text joins the lines. WriteDownloadLog writes that text to a new file
 * under Logs, then deletes old logs that FilesToPrune names.
 */
#include "wizard/kept/record.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cwchar>

#include "base/own.h"
#include "base/text.h"
#include "wizard/kept/backup_store.h"

namespace quenwick {
namespace {

// The words after a stage's time in the record; a value not listed gives an empty name.
const wchar_t* StageName(quenwick::Stage e) {
    switch (e) {
    case quenwick::Stage::Preparing: return L"preparing";
    case quenwick::Stage::Erasing: return L"erasing";
    case quenwick::Stage::Writing: return L"writing";
    case quenwick::Stage::ReadingBack: return L"checking (reading back)";
    case quenwick::Stage::Finishing: return L"finishing";
    case quenwick::Stage::Keeping: return L"keeping a copy of what the device holds";
    }
    return L"";
}

// Seconds since the start, to the millisecond: "12.345 s".
std::wstring Seconds(uint64_t nMs) {
    // 12345 ms gives 12345 / 1000 = 12 and 12345 % 1000 = 345, "12.345 s"; 5 ms gives "0.005 s".
    wchar_t s[32];
    swprintf(s, 32, L"%llu.%03llu s", static_cast<unsigned long long>(nMs / 1000),
             static_cast<unsigned long long>(nMs % 1000));
    return s;
}

}  // namespace

void DownloadRecord::Begin(const std::wstring& strFile, const FileFacts& facts, const FirmwareImage& image,
                           const std::wstring& strTarget, const std::wstring& strWhen, uint64_t nStartMs) {
    m_nStartMs = nStartMs;
    m_lines = {L"Download record of the Marivex Device Firmware Upgrade Wizard", L"Started: " + strWhen,
               L"File: " + strFile};
    // File size, CRC and IDs appear only when the file's facts are known.
    if (facts.bKnown) {
        m_lines.push_back(L"File size: " + std::to_wstring(facts.nFileSize) + L" bytes, CRC " + HexText(facts.nCrc, 8));
        m_lines.push_back(L"File IDs: vendor " + HexText(facts.nVendor, 4) + L", product " + HexText(facts.nProduct, 4) +
                          L", release " + HexText(facts.nRelease, 4));
    }
    m_lines.push_back(std::wstring(L"Firmware: ") + (image.bDfuSe ? L"DfuSe, " : L"plain DFU, ") +
                      std::to_wstring(ImageBytes(image)) + L" bytes");
    m_lines.push_back(L"To: " + strTarget);
}

void DownloadRecord::Stage(quenwick::Stage eStage, uint64_t nNowMs) {
    // m_bStaged lets the first call be recorded even when it is Preparing, m_eLast's starting
    // value; later repeats of one stage add nothing.
    if (m_bStaged && eStage == m_eLast) return;
    m_bStaged = true;
    m_eLast = eStage;
    m_lines.push_back(L"At " + Seconds(nNowMs - m_nStartMs) + L": " + StageName(eStage));
}

void DownloadRecord::End(Outcome eOutcome, const std::wstring& strMessage, uint8_t nDeviceStatus, uint64_t nNowMs) {
    // The exit code is the Outcome's integer value.
    m_lines.push_back(L"At " + Seconds(nNowMs - m_nStartMs) + L": ended with exit code " +
                      std::to_wstring(static_cast<int>(eOutcome)));
    // A status of zero adds no device status line.
    if (nDeviceStatus) m_lines.push_back(L"Device status: " + Utf16(DescribeStatus(nDeviceStatus)));
    m_lines.push_back(L"Result: " + strMessage);
}

std::wstring DownloadRecord::Text() const {
    std::wstring s;
    // Every line, the last included, ends in CR LF.
    for (const std::wstring& line : m_lines) s += line + L"\r\n";
    return s;
}

std::wstring WriteDownloadLog(const std::wstring& strText, size_t nKeep) {
    std::wstring strFolder, strError;
    if (!ProductFolder(strFolder, strError)) return L"";
    strFolder += L"\\Logs";
    // The result is not checked: when Logs cannot be made, CreateFileW fails below and the path is
    // empty.
    CreateDirectoryW(strFolder.c_str(), nullptr);
    SYSTEMTIME t;
    GetLocalTime(&t);
    // Never over another log: a new name (a number after the time when two
    // come within a millisecond), or nothing.
    std::wstring strPath;
    UniqueHandle file;
    // CREATE_NEW fails on a name taken, so n counts up: "….123-00.txt", "….123-01.txt"; after 100
    // taken names nothing is written.
    for (unsigned n = 0; !file && n < 100; ++n) {
        wchar_t szName[80];
        swprintf(szName, 80, L"download %04u-%02u-%02u %02u-%02u-%02u.%03u-%02u.txt", t.wYear, t.wMonth, t.wDay,
                 t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, n);
        strPath = strFolder + L"\\" + szName;
        file.reset(CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    if (!file) return L"";
    // A UTF-8 byte order mark, then the text as UTF-8.
    std::string bytes = "\xEF\xBB\xBF" + Utf8(strText);
    DWORD nWritten = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr) ||
        nWritten != bytes.size())
        return L"";
    file.reset();
    // The last nKeep by when they were written, and every one younger than a
    // week; never the one just written, whatever the clock said.
    std::vector<FoundFile> logs;
    WIN32_FIND_DATAW found;
    // The pattern matches only names made here; folders are skipped below.
    UniqueFindHandle find(FindFirstFileW((strFolder + L"\\download *.txt").c_str(), &found));
    for (bool bMore = static_cast<bool>(find); bMore; bMore = FindNextFileW(find.get(), &found)) {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        // The FILETIME halves joined into one 64-bit count; bComplete stays true, so every log
        // counts toward nKeep.
        logs.push_back({found.cFileName,
                        (uint64_t(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime});
    }
    // The bare file name, as FindFirstFileW reports names, so the spare comparison can match.
    const std::wstring strName = strPath.substr(strFolder.size() + 1);
    for (const std::wstring& name : FilesToPrune(logs, nKeep, FileTimeNow(), {strName}))
        DeleteFileW((strFolder + L"\\" + name).c_str());
    return strPath;
}

}  // namespace quenwick
