// Finding the handler that the registry names for .dfu files and creating it
// as the shell does; where that fails, a sentence that says why.
#include "dfushell.h"

namespace {

const wchar_t kRegisterHint[] =
    L"Register Pellarin.DLL first: ./run demo, or ./run wine regsvr32 build/bin/Pellarin.DLL";

// Reads the default value of hRoot\path as a string and parses it as a CLSID; false if the value
// is missing or not a class identifier.
bool ReadClassId(HKEY hRoot, const std::wstring& path, CLSID* pClsid) {
    wchar_t text[64] = {};
    // One wchar_t is held back from the 64-character buffer, so the zero-filled last slot always
    // terminates the text.
    DWORD cb = sizeof(text) - sizeof(wchar_t);
    if (RegGetValueW(hRoot, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &cb) != ERROR_SUCCESS) return false;
    return SUCCEEDED(CLSIDFromString(text, pClsid));
}

// Looks up the class of the role's handler; an info-tip handler is read from one fixed key, a
// context-menu handler through the file type that .dfu names.
bool FindHandler(HandlerRole role, CLSID* pClsid) {
    // The info-tip handler: .dfu\shellex\{IID_IQueryInfo}.
    if (role == HandlerRole::InfoTip)
        return ReadClassId(HKEY_CLASSES_ROOT, L".dfu\\shellex\\{00021500-0000-0000-C000-000000000046}", pClsid);
    // The first context-menu handler of the file type that .dfu names ("dfufile").
    wchar_t progId[256] = {};
    DWORD cb = sizeof(progId) - sizeof(wchar_t);
    // An empty file-type name counts as none, since it could name no handler key.
    if (RegGetValueW(HKEY_CLASSES_ROOT, L".dfu", nullptr, RRF_RT_REG_SZ, nullptr, progId, &cb) != ERROR_SUCCESS ||
        !progId[0])
        return false;
    const std::wstring handlers = std::wstring(progId) + L"\\ShellEx\\ContextMenuHandlers";
    UniqueHKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, handlers.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
    // Walks the handler subkeys in index order and takes the first that yields a class; when the
    // enumeration ends or fails, no handler is found.
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Reset each pass because RegEnumKeyExW overwrites cch with the length of the name it
        // read.
        DWORD cch = 256;
        if (RegEnumKeyExW(key.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return false;
        // The handler's key names its class in its default value, or is itself named by it.
        if (ReadClassId(key.get(), name, pClsid) || SUCCEEDED(CLSIDFromString(name, pClsid))) return true;
    }
}

std::wstring ClassText(REFCLSID clsid) {
    wchar_t text[64] = {};
    // Writes the braced text form of the class, which fits easily in 64 characters.
    StringFromGUID2(clsid, text, 64);
    return text;
}

// The in-process server registered for the class; empty when none.
std::wstring ServerPath(REFCLSID clsid) {
    wchar_t path[MAX_PATH] = {};
    DWORD cb = sizeof(path) - sizeof(wchar_t);
    // The server is read from the default value of CLSID\{class}\InprocServer32.
    const std::wstring key = L"CLSID\\" + ClassText(clsid) + L"\\InprocServer32";
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &cb) != ERROR_SUCCESS)
        return {};
    return path;
}

std::wstring FolderOf(const std::wstring& path) {
    // Keeps the trailing separator: L"C:\\b\\P.DLL" gives L"C:\\b\\"; a path with no separator
    // gives an empty string.
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring RoleName(HandlerRole role) {
    return role == HandlerRole::InfoTip ? L"info-tip" : L"context-menu";
}

}  // namespace

// Creates the handler, and on failure works out why in a fixed order: no handler registered, no
// server registered, server file missing, interface missing, Ostrel.dll missing beside it, then
// the system's text for the HRESULT.
HRESULT CreateHandler(HandlerRole role, REFIID riid, void** ppv, std::wstring& why) {
    *ppv = nullptr;
    CLSID clsid;
    if (!FindHandler(role, &clsid)) {
        why = L"no " + RoleName(role) + L" handler is registered for .dfu files. " + kRegisterHint;
        return REGDB_E_CLASSNOTREG;
    }
    // Only an in-process server is asked for, as the shell loads its extensions.
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
    // On success why is left untouched.
    if (SUCCEEDED(hr)) return hr;
    const std::wstring server = ServerPath(clsid);
    if (server.empty()) {
        why = L".dfu names " + ClassText(clsid) + L" as its " + RoleName(role) +
              L" handler, but no in-process server is registered for that class. " + kRegisterHint;
    } else if (GetFileAttributesW(server.c_str()) == INVALID_FILE_ATTRIBUTES) {
        why = L"the " + RoleName(role) + L" handler is registered as " + server +
              L", but that file is not there. Build it with ./run build, then register it again: ./run demo, or "
              L"./run wine regsvr32 build/bin/Pellarin.DLL";
    } else if (hr == E_NOINTERFACE) {
        // Checked only after the server file is known to exist, so the message can blame the
        // interface rather than a missing file.
        why = L"the handler in " + server + L" does not offer the interface that the shell asks for. " +
              kRegisterHint;
    } else if (GetFileAttributesW((FolderOf(server) + L"Ostrel.dll").c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Any other load failure is put down to the engine when Ostrel.dll is not in the server's
        // folder.
        why = L"the " + RoleName(role) + L" handler in " + server +
              L" could not be loaded: the firmware engine Ostrel.dll, which it needs, is not beside it. "
              L"Build again with ./run build, so that Ostrel.dll lies beside Pellarin.DLL.";
    } else {
        why = L"the " + RoleName(role) + L" handler in " + server + L" could not be created (" +
              SystemText(static_cast<DWORD>(hr)) + L"). Build again with ./run build and register it again: "
              L"./run demo, or ./run wine regsvr32 build/bin/Pellarin.DLL";
    }
    // The caller gets CoCreateInstance's own HRESULT, not a code made up here.
    return hr;
}

std::wstring HandlerFolder(HandlerRole role) {
    CLSID clsid;
    if (!FindHandler(role, &clsid)) return {};
    // Empty when no handler is found or no server is registered, since FolderOf of an empty path
    // is empty.
    return FolderOf(ServerPath(clsid));
}

