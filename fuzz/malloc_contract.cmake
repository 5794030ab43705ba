# kelto_malloc's C interface against glibc's contract: the allocator's own objects run as a private
# allocator beside the process's (a sanitizer's in the fuzz build, the C library's in the replays).
if(TARGET kelto_malloc_core)
  kelto_add_fuzz_target(malloc_contract SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/malloc_contract.cpp
    LIBS kelto_malloc_core kelto_malloc_heap ${CMAKE_DL_LIBS})
  foreach(program IN ITEMS malloc_contract_fuzz malloc_contract_replay)
    if(TARGET ${program})
      target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
      # The core's objects are built for the library; its headers are read the same way here.
      target_compile_definitions(${program} PRIVATE KELTO_CONTAINER_BUILDING)
    endif()
  endforeach()
endif()
