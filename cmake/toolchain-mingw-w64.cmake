# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads).
# LOOM_WINDOWS_DEPS names the folder scripts/setup-windows.sh built Qt,
# OpenSSL, libzip and zstd into; everything is looked up there and in the
# compiler's own sysroot, never among the build machine's libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LOOM_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${LOOM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LOOM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LOOM_MINGW_TRIPLE}-windres)

if(NOT LOOM_WINDOWS_DEPS AND DEFINED ENV{LOOM_WINDOWS_DEPS})
    set(LOOM_WINDOWS_DEPS "$ENV{LOOM_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again and need the same setting.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LOOM_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${LOOM_MINGW_TRIPLE})
if(LOOM_WINDOWS_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH
        ${LOOM_WINDOWS_DEPS}/qt ${LOOM_WINDOWS_DEPS}/openssl ${LOOM_WINDOWS_DEPS}/libzip
        ${LOOM_WINDOWS_DEPS}/zstd)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
