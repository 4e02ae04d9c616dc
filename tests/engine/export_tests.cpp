// The engine double (tests/common/engine_double) stands in for Ostrel.dll
// beside Pellarin.DLL: it must export everything the engine exports, or the
// handler fails to load in the double's folder with no word of why. The two
// export tables are read from the files' PE export directories.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "common/files.h"

namespace {

// The names in a PE32+ file's export directory; nothing when the file cannot
// be read or is no such file.
std::optional<std::set<std::string>> ExportNames(const std::wstring& path) {
    const std::optional<std::string> file = ReadFileBytes(path);
    if (!file) return std::nullopt;
    const std::string& b = *file;
    auto fits = [&](std::size_t at, std::size_t n) { return at <= b.size() && n <= b.size() - at; };
    auto read32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, b.data() + at, sizeof v);
        return v;
    };

    IMAGE_DOS_HEADER dos;
    if (!fits(0, sizeof dos)) return std::nullopt;
    std::memcpy(&dos, b.data(), sizeof dos);
    const std::size_t ntAt = static_cast<std::size_t>(dos.e_lfanew);
    IMAGE_NT_HEADERS64 nt;
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || !fits(ntAt, sizeof nt)) return std::nullopt;
    std::memcpy(&nt, b.data() + ntAt, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return std::nullopt;

    // Relative virtual addresses to file offsets, through the section table.
    const std::size_t sectionsAt = ntAt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    auto offsetOf = [&](std::uint32_t rva) -> std::optional<std::size_t> {
        for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER s;
            if (!fits(sectionsAt + i * sizeof s, sizeof s)) return std::nullopt;
            std::memcpy(&s, b.data() + sectionsAt + i * sizeof s, sizeof s);
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
                return static_cast<std::size_t>(rva - s.VirtualAddress + s.PointerToRawData);
        }
        return std::nullopt;
    };

    std::set<std::string> names;
    const IMAGE_DATA_DIRECTORY& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.Size == 0) return names;
    const auto exportAt = offsetOf(dir.VirtualAddress);
    IMAGE_EXPORT_DIRECTORY exports;
    if (!exportAt || !fits(*exportAt, sizeof exports)) return std::nullopt;
    std::memcpy(&exports, b.data() + *exportAt, sizeof exports);
    const auto namesAt = offsetOf(exports.AddressOfNames);
    if (!namesAt || !fits(*namesAt, 4ull * exports.NumberOfNames)) return std::nullopt;
    for (DWORD i = 0; i < exports.NumberOfNames; ++i) {
        const auto nameAt = offsetOf(read32(*namesAt + 4 * i));
        if (!nameAt || *nameAt >= b.size()) return std::nullopt;
        const std::size_t end = b.find('\0', *nameAt);
        if (end == std::string::npos) return std::nullopt;
        names.insert(b.substr(*nameAt, end - *nameAt));
    }
    return names;
}

TEST(EngineDouble, ExportsWhatTheEngineExports) {
    const auto engine = ExportNames(ProgramFolder() + L"Ostrel.dll");
    const auto engineDouble = ExportNames(ProgramFolder() + L"double\\Ostrel.dll");
    ASSERT_TRUE(engine) << "cannot read the engine's export table";
    ASSERT_TRUE(engineDouble) << "cannot read the double's export table";
    // Both tables are read for real: the engine's C++ functions and its report.
    EXPECT_TRUE(engine->count("_ZN6Ostrel7InitDLLEv") && engine->count("OstrelReadFileReport") &&
                engine->count("OstrelReadOpenFileReport"));

    std::string missing, extra;
    for (const std::string& name : *engine)
        if (!engineDouble->count(name)) missing += " " + name;
    // The double's own counters for the tests are the only names it adds.
    for (const std::string& name : *engineDouble)
        if (!engine->count(name) && name.rfind("OstrelDouble", 0) != 0) extra += " " + name;
    EXPECT_EQ(missing, "") << "the double lacks these exports of Ostrel.dll";
    EXPECT_EQ(extra, "") << "the double exports these, which Ostrel.dll does not";
}

}  // namespace
