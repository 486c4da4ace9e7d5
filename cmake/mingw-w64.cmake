# Cross build for 64-bit Windows with Debian's mingw-w64 (packages g++-mingw-w64-x86-64; the
# "-posix" compilers, whose std::thread and std::mutex come from winpthreads). The root
# CMakeLists.txt links every mingw-w64 build statically, so the .exe files need no DLL beside them.
#
#   cmake --preset windows && cmake --build --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MHB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MHB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MHB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MHB_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 tree only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MHB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is header-only here and taken from the host. The root CMakeLists.txt shows the compiler
# only a directory holding a link to ${MHB_BOOST_INCLUDE_DIR}/boost: the host's whole include
# directory would shadow the mingw-w64 C library headers.
set(MHB_BOOST_INCLUDE_DIR /usr/include CACHE PATH "Directory that holds the boost/ header tree")
