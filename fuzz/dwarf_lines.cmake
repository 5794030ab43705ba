# The POSIX backend's line program reader over arbitrary bytes.
if(NOT WIN32)
  kelto_add_fuzz_target(dwarf_lines SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/dwarf_lines.cpp
    LIBS kelto_symbol_reader)
endif()
