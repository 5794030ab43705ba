# The POSIX backend's reader of a unit's functions over arbitrary bytes.
if(NOT WIN32)
  kelto_add_fuzz_target(dwarf_functions SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/dwarf_functions.cpp
    LIBS kelto_symbol_reader)
endif()
