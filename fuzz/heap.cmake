# The allocation core on a private heap over the fake platform, against a model of live blocks.
kelto_add_fuzz_target(heap SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/heap.cpp
  LIBS kelto_container_testable)
