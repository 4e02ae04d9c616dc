/*
 * Turns registry contents into a sorted set of text lines, one per key and one per value, and back
 * into text. AddKey walks a key read-only and inserts its lines, with RegistryData rendering each
 * value's bytes. The set sorts lines and merges duplicates, so Text() is the same whatever order
 * the registry enumerates in. Value finds a line by its sorted prefix. The free functions wrap
 * one-tree snapshots, re-sort hand-written text, and read or write single REG_SZ values.
 */
#include "common/registry.h"

#include <cwchar>
#include <vector>

#include "base/own.h"
#include "base/text.h"

namespace {

// Each byte becomes two lower-case digits, so 0x0A 0xFF gives "0aff"; the four-character buffer
// holds the two digits and the terminator.
std::wstring Hex(const BYTE* data, DWORD cb) {
    std::wstring hex;
    for (DWORD i = 0; i < cb; ++i) {
        wchar_t b[4];
        swprintf(b, 4, L"%02x", data[i]);
        hex += b;
    }
    return hex;
}

std::wstring StringData(const wchar_t* letter, const BYTE* data, DWORD cb) {
    // The length is in bytes, and integer division drops an odd last byte: cb 7 gives three
    // characters.
    std::wstring text(reinterpret_cast<const wchar_t*>(data), cb / sizeof(wchar_t));
    // Stored the usual way: the text and one terminator, counted in the size.
    if (cb % sizeof(wchar_t) == 0 && !text.empty() && text.back() == L'\0') {
        // Only the one counted terminator is removed, so "ab" stored in 6 bytes reads "S:ab".
        text.pop_back();
        return std::wstring(letter) + L":" + text;
    }
    // Any other layout keeps its byte count, and any nulls inside stay in the text: "ab" stored in
    // 4 bytes without a terminator reads "S(4):ab".
    return std::wstring(letter) + L"(" + std::to_wstring(cb) + L"):" + text;
}

// The key's values, and then its subkeys with theirs.
void AddKey(HKEY hKey, const std::wstring& label, std::set<std::wstring>& lines) {
    // An empty label gives the top key no line, and its values start with "|".
    if (!label.empty()) lines.insert(label);
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        DWORD cchName = 16384, type = 0, cb = 0;
        // The first call passes no data buffer and only learns the size. Enumeration stops at the
        // first failure, normally when no values are left.
        if (RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
        // The vector is zero-filled, so the two extra bytes after the data stay zero.
        std::vector<BYTE> data(cb + 2);
        // The first call overwrote cchName with the name's length, so the buffer size must be set
        // again.
        cchName = 16384;
        RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, data.data(), &cb);
        // A value whose name has no characters is the default value, written "@".
        lines.insert(label + L"|" + (cchName ? name : L"@") + L"=" + RegistryData(type, data.data(), cb));
    }
    // All subkey names are gathered before any is opened, so recursing does not interleave with
    // this key's enumeration.
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD cchName = 256;
        if (RegEnumKeyExW(hKey, i, name, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.push_back(name);
    }
    for (const std::wstring& sub : subkeys) {
        UniqueHKey hSub;
        // A subkey that cannot be opened for reading is skipped and gets no lines.
        if (RegOpenKeyExW(hKey, sub.c_str(), 0, KEY_READ, hSub.put()) == ERROR_SUCCESS)
            AddKey(hSub.get(), label.empty() ? sub : label + L"\\" + sub, lines);
    }
}

}  // namespace

std::wstring RegistryData(DWORD type, const BYTE* data, DWORD cb) {
    switch (type) {
    case REG_SZ:
        return StringData(L"S", data, cb);
    case REG_EXPAND_SZ:
        return StringData(L"E", data, cb);
    case REG_DWORD:
        // A REG_DWORD of any other size falls through to the generic form, so 8 bytes of type 4
        // read "T4:" and the hex.
        if (cb == sizeof(DWORD)) return L"D:" + std::to_wstring(*reinterpret_cast<const DWORD*>(data));
        break;
    case REG_BINARY:
        return L"B:" + Hex(data, cb);
    }
    return L"T" + std::to_wstring(type) + L":" + Hex(data, cb);
}

RegistrySnapshot RegistrySnapshot::FromText(const std::wstring& text) {
    RegistrySnapshot s;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        if (end > start) s.m_lines.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return s;
}

bool RegistrySnapshot::AddTree(HKEY hRoot, const std::wstring& path, const std::wstring& label) {
    UniqueHKey hKey;
    // Only the top key has to open; subkeys that cannot be read do not make this false.
    if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, hKey.put()) != ERROR_SUCCESS) return false;
    AddKey(hKey.get(), label, m_lines);
    return true;
}

bool RegistrySnapshot::AddValue(HKEY hRoot, const std::wstring& path, const wchar_t* name,
                                const std::wstring& keyLabel) {
    UniqueHKey hKey;
    if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, hKey.put()) != ERROR_SUCCESS) return false;
    DWORD type = 0, cb = 0;
    if (RegQueryValueExW(hKey.get(), name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) return false;
    std::vector<BYTE> data(cb + 2);
    if (RegQueryValueExW(hKey.get(), name, nullptr, &type, data.data(), &cb) != ERROR_SUCCESS) return false;
    // A null or empty name is written "@", as AddKey does.
    m_lines.insert(keyLabel + L"|" + (name && *name ? name : L"@") + L"=" + RegistryData(type, data.data(), cb));
    return true;
}

std::wstring RegistrySnapshot::Value(const std::wstring& keyLabel, const std::wstring& name) const {
    const std::wstring start = keyLabel + L"|" + name + L"=";
    // Every line that starts with the prefix sorts at or after it, so if one exists, lower_bound
    // lands on it.
    auto it = m_lines.lower_bound(start);
    if (it == m_lines.end() || it->compare(0, start.size(), start) != 0) return {};
    return it->substr(start.size());
}

std::wstring RegistrySnapshot::Text() const {
    std::wstring text;
    // Each line gets its own "\n", so an empty snapshot gives empty text.
    for (const std::wstring& line : m_lines) text += line + L"\n";
    return text;
}

// The newline puts the snapshot on its own line after the test's message.
void PrintTo(const RegistrySnapshot& snapshot, std::ostream* os) { *os << "\n" << Utf8(snapshot.Text()); }

std::wstring RegistryText(HKEY hRoot, const std::wstring& path) {
    RegistrySnapshot s;
    return s.AddTree(hRoot, path) ? s.Text() : L"<none>";
}

std::wstring SortedLines(const std::wstring& text) { return RegistrySnapshot::FromText(text).Text(); }

bool RegistryKeyExists(HKEY hRoot, const std::wstring& path) {
    UniqueHKey hKey;
    return RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, hKey.put()) == ERROR_SUCCESS;
}

std::wstring ReadRegistryString(HKEY hRoot, const std::wstring& path, const wchar_t* name) {
    wchar_t data[1024] = {};
    // The size leaves out the last character of the zero-filled buffer, so the copy always ends in
    // a terminator. A longer value fails and reads as empty.
    DWORD cb = sizeof(data) - sizeof(wchar_t);
    // RRF_RT_REG_SZ accepts only REG_SZ, so a value of any other type reads as empty.
    if (RegGetValueW(hRoot, path.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &cb) != ERROR_SUCCESS) return {};
    return data;
}

bool WriteRegistryString(HKEY hRoot, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    UniqueHKey hKey;
    // Missing parent keys are created too.
    if (RegCreateKeyExW(hRoot, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, hKey.put(), nullptr) !=
        ERROR_SUCCESS)
        return false;
    // The size counts the terminator, so "ab" is stored in 6 bytes and shows as "S:ab" in a
    // snapshot.
    return RegSetValueExW(hKey.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}
