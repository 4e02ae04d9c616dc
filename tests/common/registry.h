// Registry contents as one text, so that tests compare whole trees, and the
// small look-ups the tests make.
//
// The text has one line per key ("LABEL\A\B") and one per value
// ("LABEL\A\B|name=DATA", name "@" for a key's default value), sorted, each
// ended by "\n". DATA is
//     S:text     a REG_SZ stored with exactly one terminator
//     S(n):text  a REG_SZ of n bytes stored any other way
//     E:text     REG_EXPAND_SZ, likewise (E(n):text)
//     D:n        a REG_DWORD, in decimal
//     B:hex      REG_BINARY, two lower-case digits a byte
//     T<type>:hex  anything else (a REG_DWORD of another size too)
#pragma once

#include <windows.h>

#include <initializer_list>
#include <ostream>
#include <set>
#include <string>

class RegistrySnapshot {
public:
    RegistrySnapshot() = default;
    // Lines written by hand, in any order.
    RegistrySnapshot(std::initializer_list<std::wstring> lines) : m_lines(lines) {}
    // The same, as one text of lines; empty lines are skipped.
    static RegistrySnapshot FromText(const std::wstring& text);

    // The key and everything below it. Its own line, and each line below it,
    // starts with label; with an empty label the key has no line of its own
    // and its values read "|name=DATA". False when there is no such key.
    bool AddTree(HKEY hRoot, const std::wstring& path, const std::wstring& label = L"");
    // One value, as the line "keyLabel|name=DATA"; false when it is absent.
    bool AddValue(HKEY hRoot, const std::wstring& path, const wchar_t* name, const std::wstring& keyLabel);

    // The DATA of the line "keyLabel|name=DATA" ("@" names the default
    // value); empty when there is no such line.
    std::wstring Value(const std::wstring& keyLabel, const std::wstring& name) const;
    std::wstring Text() const;
    bool Empty() const { return m_lines.empty(); }
    bool operator==(const RegistrySnapshot& other) const { return m_lines == other.m_lines; }

private:
    std::set<std::wstring> m_lines;
};

// For test failure messages: the text, as UTF-8.
void PrintTo(const RegistrySnapshot& snapshot, std::ostream* os);

// A value's DATA in the snapshot's form.
std::wstring RegistryData(DWORD type, const BYTE* data, DWORD cb);

// Everything below a key with labels relative to it (Text of AddTree with no
// label); "<none>" without the key.
std::wstring RegistryText(HKEY hRoot, const std::wstring& path);
// Lines written by hand, in any order, as a snapshot's text.
std::wstring SortedLines(const std::wstring& text);

bool RegistryKeyExists(HKEY hRoot, const std::wstring& path);
// The default (name null) or named REG_SZ value of a key; empty when absent.
std::wstring ReadRegistryString(HKEY hRoot, const std::wstring& path, const wchar_t* name = nullptr);
// Makes the key (and the keys above it) where missing and sets its default
// (name null) or named value to the REG_SZ value, terminator included; false
// when either step fails.
bool WriteRegistryString(HKEY hRoot, const std::wstring& path, const wchar_t* name, const std::wstring& value);
