# The numbered stack listing under arbitrary digit groupings, module lookup scripted.
kelto_add_fuzz_target(stack_listing SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/stack_listing.cpp
  LIBS kelto_stacktrace_basic_testable)
