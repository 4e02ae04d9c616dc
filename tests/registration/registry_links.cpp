/*
 * Creates and inspects registry symbolic links under HKEY_CURRENT_USER without ever following one.
 * Every handle comes from OpenNoFollow, which passes REG_OPTION_OPEN_LINK so that a link key opens
 * as itself, and LinkValue then reads the REG_LINK target stored on it. Dump walks a tree
 * recursively into a sorted set of lines and stops at each link. DeleteBelow removes a tree from
 * the bottom up, so a link is deleted but its target is not. The public functions open the
 * starting key, pass it to these helpers and close it again.
 */
#include "registry_links.h"

#include <sddl.h>

#include <set>
#include <vector>

#include "common/registry.h"

namespace {

// The SID of the user the process runs as, in string form, or empty when the token or its user
// cannot be read. The 512-byte buffer holds the TOKEN_USER together with the SID it points to.
std::wstring UserSid() {
    HANDLE hToken = nullptr;
    std::wstring sid;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return sid;
    BYTE buffer[512];
    DWORD cb = 0;
    if (GetTokenInformation(hToken, TokenUser, buffer, sizeof buffer, &cb)) {
        wchar_t* psz = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &psz)) {
            sid = psz;
            LocalFree(psz);
        }
    }
    CloseHandle(hToken);
    return sid;
}

HKEY OpenNoFollow(HKEY hParent, const std::wstring& name, REGSAM sam) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hParent, name.c_str(), REG_OPTION_OPEN_LINK, sam, &hKey) != ERROR_SUCCESS) return nullptr;
    return hKey;
}

// The REG_LINK SymbolicLinkValue of an open key, or empty.
std::wstring LinkValue(HKEY hKey) {
    wchar_t buffer[1024];
    DWORD cb = sizeof buffer, type = 0;
    if (RegQueryValueExW(hKey, L"SymbolicLinkValue", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &cb) !=
            ERROR_SUCCESS ||
        type != REG_LINK)
        return std::wstring();
    // cb counts bytes, so a 40-byte value gives a 20-character string, taken exactly as stored
    // with nothing trimmed.
    return std::wstring(buffer, cb / sizeof(wchar_t));
}

// Adds one line per value as "label|name=data", with "@" for the default value, then recurses into
// each subkey under a backslash-joined label. The root's label is empty, so the root's values
// start with "|". Because the lines go into a set, they come out sorted and without duplicates.
void Dump(HKEY hKey, const std::wstring& label, std::set<std::wstring>& lines) {
    if (!label.empty()) lines.insert(label);
    std::vector<wchar_t> name(16384);
    std::vector<BYTE> data(65536);
    for (DWORD i = 0;; ++i) {
        DWORD cchName = static_cast<DWORD>(name.size()), cb = static_cast<DWORD>(data.size()), type = 0;
        if (RegEnumValueW(hKey, i, name.data(), &cchName, nullptr, &type, data.data(), &cb) != ERROR_SUCCESS) break;
        const std::wstring valueName = cchName ? std::wstring(name.data(), cchName) : L"@";
        lines.insert(label + L"|" + valueName + L"=" + RegistryData(type, data.data(), cb));
    }
    for (DWORD i = 0;; ++i) {
        DWORD cchName = 256;
        if (RegEnumKeyExW(hKey, i, name.data(), &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring sub(name.data(), cchName);
        const std::wstring subLabel = label.empty() ? sub : label + L"\\" + sub;
        HKEY hSub = OpenNoFollow(hKey, sub, KEY_READ);
        if (!hSub) {
            lines.insert(subLabel + L" <unreadable>");
            continue;
        }
        // The key counts as a link only when following it fails, or when it lands on a key that
        // lacks the same SymbolicLinkValue. A key that merely holds the value opens as itself and
        // so shows the same value.
        const std::wstring target = LinkValue(hSub);
        HKEY hFollowed = nullptr;
        // A plain key that merely holds such a value opens as itself when followed.
        const bool bLink = !target.empty() && (RegOpenKeyExW(hKey, sub.c_str(), 0, KEY_READ, &hFollowed) != 0 ||
                                               LinkValue(hFollowed) != target);
        if (hFollowed) RegCloseKey(hFollowed);
        if (bLink) lines.insert(subLabel + L"=>" + target);
        else Dump(hSub, subLabel, lines);
        RegCloseKey(hSub);
    }
}

// Always enumerates index 0, because each deletion shifts the remaining subkeys down. Returning at
// the first failure keeps a key that cannot be opened or deleted from being retried forever.
// Children go first because RegDeleteKeyW cannot remove a key that still has subkeys.
void DeleteBelow(HKEY hKey) {
    wchar_t name[256];
    for (;;) {
        DWORD cchName = 256;
        if (RegEnumKeyExW(hKey, 0, name, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return;
        HKEY hSub = OpenNoFollow(hKey, name, KEY_READ | DELETE);
        if (!hSub) return;
        DeleteBelow(hSub);
        const LONG err = RegDeleteKeyW(hSub, L"");  // the key itself, a link as a link
        RegCloseKey(hSub);
        if (err != ERROR_SUCCESS) return;
    }
}

}  // namespace

std::wstring CurrentUserObjectName(const std::wstring& path) {
    return L"\\Registry\\User\\" + UserSid() + (path.empty() ? L"" : L"\\" + path);
}

bool MakeCurrentUserLink(const std::wstring& path, const std::wstring& targetPath) {
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS, nullptr,
                        &hKey, nullptr) != ERROR_SUCCESS)
        return false;
    const std::wstring target = CurrentUserObjectName(targetPath);
    // Without a terminator, as a link's value is written.
    const LONG err = RegSetValueExW(hKey, L"SymbolicLinkValue", 0, REG_LINK, reinterpret_cast<const BYTE*>(target.c_str()),
                                    static_cast<DWORD>(target.size() * sizeof(wchar_t)));
    RegCloseKey(hKey);
    return err == ERROR_SUCCESS;
}

std::wstring LinkTarget(const std::wstring& path) {
    HKEY hKey = OpenNoFollow(HKEY_CURRENT_USER, path, KEY_READ);
    if (!hKey) return std::wstring();
    const std::wstring target = LinkValue(hKey);
    RegCloseKey(hKey);
    return target;
}

std::wstring LinkAwareText(const std::wstring& path) {
    HKEY hKey = OpenNoFollow(HKEY_CURRENT_USER, path, KEY_READ);
    if (!hKey) return L"<none>";
    std::set<std::wstring> lines;
    Dump(hKey, L"", lines);
    RegCloseKey(hKey);
    std::wstring text;
    for (const auto& line : lines) text += line + L"\n";
    return text;
}

void DeleteTreeKeepingTargets(const std::wstring& path) {
    HKEY hKey = OpenNoFollow(HKEY_CURRENT_USER, path, KEY_READ | DELETE);
    if (!hKey) return;
    DeleteBelow(hKey);
    RegDeleteKeyW(hKey, L"");
    RegCloseKey(hKey);
}
