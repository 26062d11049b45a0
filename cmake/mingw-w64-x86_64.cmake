# SPDX-License-Identifier: MIT
# Cross-compiles tilmor.exe for 64-bit Windows with Debian's MinGW-w64
# (package mingw-w64). The runtime is linked statically, so tilmor.exe needs
# no DLL beside it but those every Windows has.
#   cmake --preset windows && cmake --build --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TILMOR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TILMOR_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${TILMOR_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${TILMOR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TILMOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread inside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
