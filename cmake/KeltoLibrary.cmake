# kelto_add_library(<name> SOURCES ... [API <macro stem>] [DEPENDS kelto_x ...]
#                   [OBJECT_LIBRARIES ...] [PLATFORM_LIBS_WIN32 ...] [PLATFORM_LIBS_POSIX ...])
#
# Declares one library of the collection:
#   kelto_<name>_objects  the sources compiled once (OBJECT library)
#   kelto_<name>          the shipped shared library: objects + the native platform layer
#   kelto_<name>_testable a static library of the same objects over the scriptable fake platform,
#                         for tests that need a fresh, deterministic instance of the library
#   kelto::<name>         alias of the shipped library, the name consumers use
# OBJECT_LIBRARIES are internal object libraries (the heap core) whose objects join both the
# shipped and the testable library.
# The public headers are include/ and, for the generated kelto/version.hpp, the build tree's include/.
set(KELTO_BUILD_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
function(kelto_add_library name)
  cmake_parse_arguments(ARG "" "API" "SOURCES;DEPENDS;OBJECT_LIBRARIES;PLATFORM_LIBS_WIN32;PLATFORM_LIBS_POSIX" ${ARGN})
  # The export macro stem: KELTO_<API>_BUILDING / KELTO_<API>_STATIC (two libraries may share one).
  if(ARG_API)
    string(TOUPPER "${ARG_API}" upper)
  else()
    string(TOUPPER "${name}" upper)
  endif()
  set(objects kelto_${name}_objects)
  set(extra_objects)
  foreach(library IN LISTS ARG_OBJECT_LIBRARIES)
    list(APPEND extra_objects $<TARGET_OBJECTS:${library}>)
  endforeach()

  add_library(${objects} OBJECT ${ARG_SOURCES})
  target_include_directories(${objects}
    PUBLIC "$<BUILD_INTERFACE:${KELTO_BUILD_INCLUDE_DIRS}>"
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${objects} PRIVATE KELTO_${upper}_BUILDING)
  target_link_libraries(${objects} PUBLIC kelto_build_flags)

  if(WIN32)
    set(system_libs ${ARG_PLATFORM_LIBS_WIN32})
  else()
    set(system_libs ${ARG_PLATFORM_LIBS_POSIX})
  endif()

  add_library(kelto_${name} SHARED $<TARGET_OBJECTS:${objects}> ${extra_objects})
  add_library(kelto::${name} ALIAS kelto_${name})
  target_include_directories(kelto_${name} PUBLIC
    "$<BUILD_INTERFACE:${KELTO_BUILD_INCLUDE_DIRS}>" $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(kelto_${name} PUBLIC ${ARG_DEPENDS}
    PRIVATE kelto_build_flags kelto_platform kelto_common ${system_libs})
  kelto_ship_library(kelto_${name} DEPENDS ${ARG_DEPENDS})
  if(NOT WIN32)
    # Only the collection's own names leave the shared object; run-time template instances stay inside.
    target_link_options(kelto_${name} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map -Wl,--exclude-libs,ALL)
    if(NOT KELTO_SANITIZE)
      target_link_options(kelto_${name} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET kelto_${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  endif()

  if(NOT KELTO_BUILD_TESTS)
    return()
  endif()
  add_library(kelto_${name}_testable STATIC $<TARGET_OBJECTS:${objects}> ${extra_objects})
  target_include_directories(kelto_${name}_testable PUBLIC ${KELTO_BUILD_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(kelto_${name}_testable PUBLIC KELTO_${upper}_STATIC)
  target_link_libraries(kelto_${name}_testable PUBLIC ${ARG_DEPENDS} kelto_platform_fake kelto_common ${system_libs})

endfunction()

# kelto_ship_library(<target> [DEPENDS kelto_x ...]): what every shipped library carries. Its export
# name is what follows kelto_ (the component and kelto::<component>); DEPENDS are the collection's
# libraries its interface needs, for the pkg-config files.
function(kelto_ship_library target)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  string(REGEX REPLACE "^kelto_" "" component ${target})
  # The standard is a usage requirement: a consumer compiles the headers as C++17 or later.
  target_compile_features(${target} PUBLIC cxx_std_17)
  # libkelto_x.so -> libkelto_x.so.0 (the SONAME) -> libkelto_x.so.0.1.0.
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${component}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(WIN32)
    # kelto_x.dll and its import library kelto_x.dll.a, the names Windows users expect.
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  else()
    # The libraries of one prefix find each other wherever it is; a program linked with
    # --as-needed names only the libraries it calls.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  set(depends "")
  foreach(dependency IN LISTS ARG_DEPENDS)
    string(REGEX REPLACE "^kelto::" "kelto_" dependency ${dependency})
    list(APPEND depends ${dependency})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KELTO_SHIPPED_LIBRARIES ${target})
  set_property(GLOBAL PROPERTY KELTO_DEPENDS_${target} ${depends})
  if(KELTO_INSTALL)
    install(TARGETS ${target} EXPORT kelto-targets
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endfunction()

# kelto_add_test(<name> SOURCES ... LIBS ... [LABELS ...]): one GoogleTest program, discovered by
# CTest. Labels in use: soak (long, bounded stress runs), custom_heap (exercises the allocation
# core's own memory, which memory checkers cannot see into); a test without one of these has the name
# of its directory.
function(kelto_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kelto_build_flags kelto_test_support GTest::gtest_main)
  set(labels ${ARG_LABELS})
  if(NOT labels)
    # The directory's name (stacktrace, malloc, ...), so that a configuration may run the tests of
    # one library. One label only: the discovered tests take their properties as a flat list.
    get_filename_component(labels ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  if(KELTO_TEST_LAUNCHER)
    # The whole program runs once under the launcher (valgrind in the memcheck configuration):
    # one start of the checker per program instead of one per test.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${KELTO_TEST_LAUNCHER}")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 1800 LABELS "${labels}"
      ENVIRONMENT "KELTO_TEST_BIN=$<TARGET_FILE_DIR:${name}>")
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT 600 LABELS "${labels}" ENVIRONMENT "KELTO_TEST_BIN=$<TARGET_FILE_DIR:${name}>")
endfunction()

# kelto_add_export_test(<name>): the shipped library kelto_<name> exports exactly the names listed
# in exports/<name>.<linux|windows>.txt beside the calling CMakeLists.txt (demangled, sorted).
function(kelto_add_export_test name)
  if(WIN32)
    set(list_file ${CMAKE_CURRENT_SOURCE_DIR}/exports/${name}.windows.txt)
    set(kind pe)
  else()
    set(list_file ${CMAKE_CURRENT_SOURCE_DIR}/exports/${name}.linux.txt)
    set(kind elf)
  endif()
  add_test(NAME ${name}.exports
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/check-exports.sh ${kind} $<TARGET_FILE:kelto_${name}> ${list_file})
endfunction()
