# The memory resources' sources, appended to the kelto_container library's source list.
list(APPEND KELTO_CONTAINER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bad_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/global_resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monotonic_buffer_resource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool_resource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synchronized_pool_resource.cpp)
