# The monotonic and pool resources over a recording upstream.
kelto_add_fuzz_target(resources SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/resources.cpp
  LIBS kelto::container)
