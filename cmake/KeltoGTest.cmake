# GoogleTest for the test suite. Native builds use the installed library (Debian: libgtest-dev).
# A Windows cross-build and a sanitizer build compile it from source with the rest of the tree
# (Debian: googletest): an installed library is neither built for Windows nor instrumented.
if(NOT CMAKE_CROSSCOMPILING AND NOT KELTO_SANITIZE)
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "KELTO_BUILD_TESTS needs GoogleTest: install it (Debian: apt-get install "
      "libgtest-dev, or scripts/install-deps.sh test), point GTest_DIR at another installation, or "
      "configure with -DKELTO_BUILD_TESTS=OFF.")
  endif()
  return()
endif()

set(KELTO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources, for the Windows and sanitizer builds of the test suite")
if(NOT EXISTS ${KELTO_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "KELTO_BUILD_TESTS in this configuration builds GoogleTest from source and "
    "found none in KELTO_GTEST_SOURCE_DIR (${KELTO_GTEST_SOURCE_DIR}): install it (Debian: apt-get "
    "install googletest), set KELTO_GTEST_SOURCE_DIR, or configure with -DKELTO_BUILD_TESTS=OFF.")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${KELTO_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
