# The memory resources' sources, appended to the kelto_container library's source list.
list(APPEND KELTO_CONTAINER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bad_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/global_resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monotonic_buffer_resource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_resource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synchronized_pool_resource.cpp)
# The resources call their own exported members on the allocation path; on ELF those calls would
# go through the PLT and never be inlined unless the library promises not to interpose them.
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/monotonic_buffer_resource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pool_resource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/synchronized_pool_resource.cpp
    PROPERTIES COMPILE_OPTIONS -fno-semantic-interposition)
endif()
