# The allocation core on a private heap over the fake platform, against a model of live blocks.
kelto_add_fuzz_target(heap SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/heap.cpp
  LIBS kelto_container_testable)
if(KELTO_HEAP_ASAN AND TARGET heap_replay)
  # The model reads chunk tags, which the heap hides from AddressSanitizer in this build.
  target_compile_options(heap_replay PRIVATE -fno-sanitize=address)
endif()
