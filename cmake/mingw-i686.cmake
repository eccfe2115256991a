# Builds the 32-bit Windows library with Debian's mingw-w64 cross compiler
# (posix thread model, for std::thread and std::mutex). The dependencies that
# Debian has no mingw package of are built by scripts/windows/dependencies.sh
# into the sysroot named by TARNWICK_WINDOWS_SYSROOT.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_AR /usr/bin/i686-w64-mingw32-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/i686-w64-mingw32-ranlib CACHE FILEPATH "")
if(NOT TARNWICK_WINDOWS_SYSROOT AND DEFINED ENV{TARNWICK_WINDOWS_SYSROOT})
  set(TARNWICK_WINDOWS_SYSROOT $ENV{TARNWICK_WINDOWS_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${TARNWICK_WINDOWS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Run cross-built programs (test discovery, tests) under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
