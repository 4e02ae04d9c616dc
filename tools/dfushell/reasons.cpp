// Why a handler gave nothing for a file, in words. The handler answers with an
// HRESULT alone, as the shell expects; the reason is worked out here, on the
// shell's side: from the file system, and from the report of the firmware
// engine that lies beside the handler (the engine's own reason, in the words
// the wizard uses too: engine/report_words.h).
#include "dfushell.h"

#include <cstdint>

#include "engine/ostrel_report.h"
#include "engine/report_words.h"

namespace {

// A report of the engine's, freed with the engine's own function.
class EngineReport {
public:
    explicit EngineReport(const std::wstring& folder) {
        if (folder.empty()) return;
        m_engine.reset(LoadLibraryExW((folder + L"Ostrel.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
        if (!m_engine) return;
        m_pfnRead = reinterpret_cast<OstrelReadFileReportFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_engine.get(), "OstrelReadFileReport")));
        m_pfnFree = reinterpret_cast<OstrelFreeFileReportFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_engine.get(), "OstrelFreeFileReport")));
    }
    ~EngineReport() {
        if (m_bFilled) m_pfnFree(&m_report);
    }
    EngineReport(const EngineReport&) = delete;
    EngineReport& operator=(const EngineReport&) = delete;

    // False when the engine or its report cannot be had.
    bool Read(const std::wstring& path) {
        if (!m_pfnRead || !m_pfnFree) return false;
        m_report.cbSize = sizeof m_report;
        m_bFilled = m_pfnRead(path.c_str(), &m_report) == OSTREL_REPORT_FILLED;
        return m_bFilled;
    }
    const OstrelFileReport& Report() const { return m_report; }

private:
    UniqueHModule m_engine;
    OstrelReadFileReportFunction m_pfnRead = nullptr;
    OstrelFreeFileReportFunction m_pfnFree = nullptr;
    OstrelFileReport m_report = {};
    bool m_bFilled = false;
};

std::wstring Number(std::uint64_t n) { return std::to_wstring(n); }

// The file as the file system sees it; empty when it opens as the handler opens it.
Reason LookAtFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
            return {L"there is no such file", L"Check the name and the folder."};
        return {L"it cannot be found: " + SystemText(err), L"Check the name and the folder."};
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {L"it is a folder", L"Name a .dfu file, not a folder."};
    // Opening a file whose bytes are elsewhere would fetch them; the engine's
    // report says why it refuses such a file.
    constexpr DWORD kNotHere = FILE_ATTRIBUTE_OFFLINE | 0x00040000 /* RECALL_ON_OPEN */ |
                               0x00400000 /* RECALL_ON_DATA_ACCESS */;
    if (attributes & kNotHere) return {};
    // The handler and the engine read with others denied write access.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) {
        const DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION)
            return {L"another program has it open for writing, and the handler reads only files that nobody is "
                    L"writing",
                    L"Close that program, or let it finish, and try again."};
        if (err == ERROR_ACCESS_DENIED)
            return {L"it cannot be opened: access is denied", L"Check the file's permissions."};
        return {L"it cannot be opened: " + SystemText(err), L"Check the file."};
    }
    return {};
}

}  // namespace

Reason ExplainRefusedFile(HandlerRole role, const std::wstring& path) {
    Reason reason = LookAtFile(path);
    if (!reason.what.empty()) return reason;

    const std::wstring folder = HandlerFolder(role);
    EngineReport engine(folder);
    if (!engine.Read(path))
        return {L"the firmware engine Ostrel.dll could not be loaded from " +
                    (folder.empty() ? std::wstring(L"the handler's folder") : folder),
                L"Build again with ./run build, so that Ostrel.dll lies beside Pellarin.DLL."};
    const OstrelFileReport& report = engine.Report();
    if (report.nVerdict == OSTREL_VERDICT_VALID)
        return {L"the firmware engine accepts it and it opens, yet the handler gave nothing",
                L"Try again; Wine prints the handler's trace under WINEDEBUG=+debugstr."};
    const OstrelReasonWords* words = FindReasonWords(report.nReason);
    if (!words)  // a later engine's reason
        return {L"the firmware engine does not accept it (its reason " + Number(report.nReason) + L")",
                L"Check that it is a DFU firmware file."};
    return {L"the firmware engine does not accept it, because " + words->pfnWhat(report), words->pszNext};
}

Reason ExplainEmptyMenu(const std::wstring& path, UINT first, UINT flags) {
    if (flags & CMF_DEFAULTONLY)
        return {L"the flags ask for the default command only (CMF_DEFAULTONLY, 0x1), and the handler has none",
                L"Leave that flag out."};
    if (first > kIdCmdLast)
        return {L"the first identifier lies past the last one, 0x7FFF",
                L"Give a smaller --first."};
    const std::wstring folder = HandlerFolder(HandlerRole::ContextMenu);
    if (!folder.empty() && GetFileAttributesW((folder + L"Quenwick.exe").c_str()) == INVALID_FILE_ATTRIBUTES)
        return {L"the upgrade wizard Quenwick.exe is not in " + folder +
                    L" beside Pellarin.DLL, and without it the handler offers no download command",
                L"Build again with ./run build."};
    return ExplainRefusedFile(HandlerRole::ContextMenu, path);
}
