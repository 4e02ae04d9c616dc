# The Windows products: cross-built with MinGW-w64 (posix threads), run and
# tested under Wine (build/).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# Where this machine keeps what the build takes from outside (Debian's
# packages: googletest, libwine-dev's IDL files, Wine's type libraries).
set(PELLARIN_GOOGLETEST_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built with this toolchain for the tests")
set(PELLARIN_WIDL_INCLUDE_DIR /usr/include/wine/wine/windows CACHE PATH
    "The IDL files that widl imports (Wine's)")
set(PELLARIN_WIDL_LIBRARY_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH
    "The type libraries that widl reads (Wine's stdole2.tlb)")
