# Cross-compiling kepcomport for 32-bit Windows with mingw-w64 (Debian's
# g++-mingw-w64-i686-posix). Running the tests needs Wine's 32-bit part (wine32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KEP_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
# 32-bit code unwinds with DWARF-2 tables, one unwinder per module that links
# libgcc statically: an exception thrown in a DLL would never reach the
# handlers of the program that called it. So here the runtime libraries are
# mingw's DLLs (libgcc_s_dw2-1, libstdc++-6, libwinpthread-1), found beside
# the programs or on WINEPATH (scripts/wine-test.sh --i686 sets it).
set(CMAKE_EXE_LINKER_FLAGS_INIT "")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "")
