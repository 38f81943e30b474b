# Cross-builds for 32-bit Windows with Debian's mingw-w64. Nothing of it runs
# here: wine on this machine is 64-bit only.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MORLIX_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
