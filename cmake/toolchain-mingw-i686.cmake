# Cross-compiling kepcomport for 32-bit Windows with mingw-w64 (Debian's
# g++-mingw-w64-i686-posix). Running the tests needs Wine's 32-bit part (wine32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KEP_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
