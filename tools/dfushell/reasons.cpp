// Why a handler gave nothing for a file, in words. The handler answers with an
// HRESULT alone, as the shell expects; the reason is worked out here, on the
// shell's side: from the file system, the firmware engine that lies beside the
// handler, and the file's own bytes.
#include "dfushell.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "classlib/afx.h"
#include "engine/dfu_crc32.h"

namespace {

enum class EngineVerdict { Accepts, Refuses, Unavailable };

// Asks the engine that the handler itself asks: Ostrel.dll in the handler's folder.
EngineVerdict AskEngine(const std::wstring& folder, const std::wstring& path) {
    if (folder.empty()) return EngineVerdict::Unavailable;
    UniqueHModule engine(LoadLibraryExW((folder + L"Ostrel.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!engine) return EngineVerdict::Unavailable;
    // Ostrel::IsDFUFileValid(const CString&, CString&), found by its exported name.
    using IsDfuFileValid = bool (*)(const CString&, CString&);
    auto isValid = reinterpret_cast<IsDfuFileValid>(
        reinterpret_cast<void*>(GetProcAddress(engine.get(), "_ZN6Ostrel14IsDFUFileValidERK7CStringRS0_")));
    if (!isValid) return EngineVerdict::Unavailable;
    CString strDescription;
    return isValid(CString(path.c_str()), strDescription) ? EngineVerdict::Accepts : EngineVerdict::Refuses;
}

std::uint32_t Le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// What the file's bytes show against the rules of a DFU file; empty when the
// suffix and its CRC are sound and no DfuSe prefix is in question.
Reason LookAtBytes(const std::wstring& path) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size = {};
    if (!file || !GetFileSizeEx(file.get(), &size)) return {};
    constexpr LONGLONG kSuffix = 16;
    if (size.QuadPart < kSuffix)
        return {L"it is " + std::to_wstring(size.QuadPart) +
                    L" bytes long, too short for a DFU file (the DFU suffix alone is 16 bytes)",
                L"Choose a DFU firmware file."};

    // One pass: the CRC over all but the suffix's own four CRC bytes, the
    // first bytes (a DfuSe prefix?) and the last 16 (the suffix).
    std::vector<unsigned char> block(1 << 20);
    unsigned char head[5] = {}, suffix[kSuffix] = {};
    std::uint32_t crc = dfu::kCrcInitial;
    LONGLONG offset = 0;
    DWORD got = 0;
    while (ReadFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            const LONGLONG at = offset + i;
            if (at < 5) head[at] = block[i];
            if (at >= size.QuadPart - kSuffix && at < size.QuadPart) suffix[at - (size.QuadPart - kSuffix)] = block[i];
        }
        const LONGLONG covered = size.QuadPart - 4;
        if (offset < covered)
            crc = dfu::Crc32Update(crc, block.data(), static_cast<size_t>(std::min<LONGLONG>(got, covered - offset)));
        offset += got;
    }
    if (offset != size.QuadPart) return {};

    // bcdDevice, idProduct, idVendor, bcdDFU, ucDfuSignature "UFD", bLength, dwCRC.
    if (suffix[8] != 'U' || suffix[9] != 'F' || suffix[10] != 'D')
        return {L"it does not end in a DFU suffix (the 16 bytes marked \"UFD\" that end every DFU file), so it is "
                L"not a DFU file",
                L"Choose a DFU firmware file."};
    if (suffix[11] < kSuffix || suffix[11] > size.QuadPart)
        return {L"the length byte of its DFU suffix says " + std::to_wstring(suffix[11]) +
                    L", where a suffix is at least 16 bytes and lies within the file",
                L"Write the suffix again, for example with dfu-suffix."};
    const std::uint32_t stored = Le32(suffix + 12);
    if (stored != crc)
        return {L"the CRC in its DFU suffix (" + HexText(stored) + L") does not match its contents (" +
                    HexText(crc) + L"), so the file was damaged or changed after its suffix was written",
                L"Get a fresh copy of the file."};
    if (std::equal(head, head + 5, "DfuSe"))
        return {L"its DfuSe prefix does not match its contents: the prefix, its targets and their elements must "
                L"fill the bytes before the suffix exactly",
                L"Make the file again with a DfuSe tool."};
    return {};
}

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
    const EngineVerdict verdict = AskEngine(folder, path);
    const Reason bytes = verdict == EngineVerdict::Accepts ? Reason() : LookAtBytes(path);
    if (verdict == EngineVerdict::Refuses) {
        if (bytes.what.empty())
            return {L"the firmware engine does not accept it", L"Check that it is a DFU firmware file."};
        return {L"the firmware engine does not accept it, because " + bytes.what, bytes.next};
    }
    if (verdict == EngineVerdict::Unavailable) {
        if (!bytes.what.empty()) return bytes;
        return {L"the firmware engine Ostrel.dll could not be loaded from " +
                    (folder.empty() ? std::wstring(L"the handler's folder") : folder),
                L"Build again with ./run build, so that Ostrel.dll lies beside Pellarin.DLL."};
    }
    return {L"the firmware engine accepts it and it opens, yet the handler gave nothing",
            L"Try again; Wine prints the handler's trace under WINEDEBUG=+debugstr."};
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
