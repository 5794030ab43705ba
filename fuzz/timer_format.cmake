# The timer's report text against a reference formatter.
kelto_add_fuzz_target(timer_format SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/targets/timer_format.cpp
  LIBS kelto::timer)
