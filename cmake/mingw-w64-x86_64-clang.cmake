# Cross-build for 64-bit Windows with clang and lld over the mingw-w64 headers and libraries, with
# the C++ run-time (libstdc++) of the mingw-w64 g++ cross-compiler; tests run through wine. A
# second compiler over the same system headers and run-time as cmake/mingw-w64-x86_64.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_SYSROOT /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# clang does not find Debian's g++ installation by itself (its folder is named "12-posix", not a
# version): the g++ cross-compiler tells where its run-time and headers lie.
set(KELTO_RUNTIME_COMPILER x86_64-w64-mingw32-g++-posix)
execute_process(COMMAND ${KELTO_RUNTIME_COMPILER} -print-file-name=libstdc++.dll.a
  OUTPUT_VARIABLE kelto_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(kelto_gcc_dir ${kelto_libstdcxx} DIRECTORY)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${kelto_gcc_dir}/include/c++
  ${kelto_gcc_dir}/include/c++/x86_64-w64-mingw32 ${kelto_gcc_dir}/include/c++/backward)

# The C++ run-time stays a shared DLL (one locale and one std::cout per process); only
# dllexport-ed names leave our DLLs. -pthread: the run-time's threads are winpthread's, which g++
# links by default and clang only when asked.
set(kelto_link "-fuse-ld=lld -L${kelto_gcc_dir} -pthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${kelto_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${kelto_link} -Wl,--exclude-all-symbols")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${kelto_link} -Wl,--exclude-all-symbols")
find_program(WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE64})
