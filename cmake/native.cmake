# The build machine's own programs, from the same target definitions as the
# Windows products: the simulated device dfusim and the tests' pty_download
# (build/native, the system's cc and c++), and with PELLARIN_FUZZ=ON the fuzz
# targets (build/fuzz, clang: libFuzzer and the sanitizers).
if(PELLARIN_FUZZ)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
else()
  set(CMAKE_C_COMPILER cc)
  set(CMAKE_CXX_COMPILER c++)
endif()
# The checks CMake compiles while configuring read this file again: the option
# goes with them, so that they use the same compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELLARIN_FUZZ)
