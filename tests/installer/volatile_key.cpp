// volatile_key KEY
//
// Makes HKEY_LOCAL_MACHINE\KEY anew as a volatile key (what was below it
// goes): the registry then refuses to make a lasting key below it, which is
// how the tests make a registration fail half-way. Exits 1 on failure.
#include <windows.h>

#include <cstdio>

#include "base/own.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: volatile_key KEY (below HKEY_LOCAL_MACHINE)\n");
        return 1;
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, argv[1]);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, argv[1]);
    UniqueHKey key;
    const LONG err = RegCreateKeyExW(HKEY_LOCAL_MACHINE, argv[1], 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                     nullptr, key.put(), nullptr);
    if (err != ERROR_SUCCESS) {
        std::fprintf(stderr, "volatile_key: %ld\n", err);
        return 1;
    }
    return 0;
}
