# What both mingw-w64 toolchain files share; they set KEP_MINGW_TRIPLET first.
#
# The -posix compilers: their thread model gives std::thread, std::mutex and
# std::condition_variable (winpthreads). The runtime libraries are linked in
# statically, so that the executables and a shared kepcomport DLL run
# without mingw DLLs beside them.
set(CMAKE_C_COMPILER ${KEP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KEP_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KEP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages such as GoogleTest may also come from a prefix of the build (see
# scripts/wine-test.sh), outside the root path.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# ctest runs the test executables under Wine through wine-run.sh (see there).
find_program(KEP_WINE NAMES wine wine64 wine-stable)
if(KEP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
