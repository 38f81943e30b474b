# What both Windows toolchains share, for Debian's mingw-w64 compilers of
# MORLIX_MINGW_TRIPLET: the posix thread model, since std::mutex and
# std::thread do not compile in the win32 one.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MORLIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORLIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MORLIX_MINGW_TRIPLET}-windres)

# Libraries and headers from the mingw tree only; the build's own tools from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MORLIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: without it every program needs libstdc++, libgcc and
# libwinpthread DLLs beside it, and exits 53 with no word where one is missing.
# A DLL of ours (the tests' stand-in for the vendor's D2XX library) likewise,
# or loading it fails with error 126.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
