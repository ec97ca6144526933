# Cross-compiling kepcomport for 64-bit Windows with mingw-w64 (Debian's
# g++-mingw-w64-x86-64-posix). ctest runs the test executables under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KEP_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
