# Install rules and the packages: find_package(kelto CONFIG REQUIRED COMPONENTS ...) then link
# kelto::<component>, or pkg-config kelto_<component>. Release and debug trees installed into one
# prefix give each consumer the flavour that matches its build type.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelto DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/kelto/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelto)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelto)
# The guides (docs/*.md) beside them, with what they name: the example programs (examples/*.cpp)
# and the benchmark report with its charts (bench/results/), laid out below the guides as in the
# source tree. In the source tree the report lies beside docs/, so the installed guides link to it
# one level down instead.
set(kelto_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelto)
file(GLOB kelto_guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
foreach(guide IN LISTS kelto_guides)
  get_filename_component(guide_name ${guide} NAME)
  file(READ ${guide} guide_text)
  string(REPLACE "](../bench/results/" "](bench/results/" guide_text "${guide_text}")
  # Written only when it changed, so that the install does not copy unchanged guides again.
  set(installed_text "")
  if(EXISTS ${PROJECT_BINARY_DIR}/doc/${guide_name})
    file(READ ${PROJECT_BINARY_DIR}/doc/${guide_name} installed_text)
  endif()
  if(NOT guide_text STREQUAL installed_text)
    file(WRITE ${PROJECT_BINARY_DIR}/doc/${guide_name} "${guide_text}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${guide})
  install(FILES ${PROJECT_BINARY_DIR}/doc/${guide_name} DESTINATION ${kelto_doc_dir})
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${kelto_doc_dir}/examples
  FILES_MATCHING PATTERN "*.cpp" PATTERN glance EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bench/results/ DESTINATION ${kelto_doc_dir}/bench/results
  FILES_MATCHING PATTERN "REPORT.md" PATTERN "*.png")

get_property(kelto_shipped GLOBAL PROPERTY KELTO_SHIPPED_LIBRARIES)
set(KELTO_COMPONENTS "")
foreach(target IN LISTS kelto_shipped)
  get_target_property(component ${target} EXPORT_NAME)
  list(APPEND KELTO_COMPONENTS ${component})
endforeach()

set(kelto_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kelto)
install(EXPORT kelto-targets NAMESPACE kelto:: DESTINATION ${kelto_cmake_dir})
set(KELTO_RUNTIME_DLL_NAMES "")
foreach(dll IN LISTS KELTO_RUNTIME_DLLS)
  get_filename_component(name ${dll} NAME)
  list(APPEND KELTO_RUNTIME_DLL_NAMES ${name})
endforeach()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelto-config.cmake.in
  ${PROJECT_BINARY_DIR}/kelto-config.cmake INSTALL_DESTINATION ${kelto_cmake_dir}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelto-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelto-config.cmake ${PROJECT_BINARY_DIR}/kelto-config-version.cmake
  DESTINATION ${kelto_cmake_dir})

# One pkg-config file per library and flavour (kelto_timer.pc, kelto_timerd.pc); the prefix is
# found from the file's own place, so the prefix can move.
set(kelto_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(kelto_pc_prefix ${CMAKE_INSTALL_PREFIX})
  set(kelto_pc_libdir ${CMAKE_INSTALL_LIBDIR})
else()
  file(RELATIVE_PATH kelto_pc_up /prefix/${kelto_pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" kelto_pc_up ${kelto_pc_up})
  set(kelto_pc_prefix "\${pcfiledir}/${kelto_pc_up}")
  set(kelto_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(kelto_pc_includedir ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(kelto_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(kelto_pc_postfix "$<$<CONFIG:Debug>:${CMAKE_DEBUG_POSTFIX}>")
foreach(target IN LISTS kelto_shipped)
  get_property(depends GLOBAL PROPERTY KELTO_DEPENDS_${target})
  list(TRANSFORM depends APPEND ${kelto_pc_postfix})
  list(JOIN depends " " kelto_pc_requires)
  # What a static link needs beyond the collection's own libraries (Libs.private is read for
  # --static only).
  get_property(kelto_pc_libs_private GLOBAL PROPERTY KELTO_PC_LIBS_PRIVATE_${target})
  set(kelto_pc_name ${target}${kelto_pc_postfix})
  set(pc_file ${PROJECT_BINARY_DIR}/pkgconfig/${kelto_pc_name}.pc)
  file(GENERATE OUTPUT ${pc_file} CONTENT
"prefix=${kelto_pc_prefix}
libdir=${kelto_pc_libdir}
includedir=${kelto_pc_includedir}

Name: ${kelto_pc_name}
Description: the ${target} library of the kelto collection
Version: ${PROJECT_VERSION}
Requires: ${kelto_pc_requires}
Libs: -L\${libdir} -l${kelto_pc_name}
Libs.private: ${kelto_pc_libs_private}
Cflags: -I\${includedir}
")
  install(FILES ${pc_file} DESTINATION ${kelto_pc_dir})
endforeach()

# kelto.pc (keltod.pc): every library a program links by name, for `pkg-config kelto` and for the
# version of the collection. Left out: the no-op stack-trace twin (it exports the basic library's
# names) and the drop-in allocator (it replaces malloc for the whole program, a choice of its own).
set(kelto_pc_umbrella "")
foreach(target IN LISTS kelto_shipped)
  if(NOT target MATCHES "^kelto_(malloc|stacktrace_noop)$")
    list(APPEND kelto_pc_umbrella ${target}${kelto_pc_postfix})
  endif()
endforeach()
list(JOIN kelto_pc_umbrella " " kelto_pc_umbrella)
set(pc_file ${PROJECT_BINARY_DIR}/pkgconfig/kelto${kelto_pc_postfix}.pc)
file(GENERATE OUTPUT ${pc_file} CONTENT
"prefix=${kelto_pc_prefix}
libdir=${kelto_pc_libdir}
includedir=${kelto_pc_includedir}

Name: kelto${kelto_pc_postfix}
Description: the kelto collection: every library but the drop-in allocator and the no-op stack trace
Version: ${PROJECT_VERSION}
Requires: ${kelto_pc_umbrella}
Cflags: -I\${includedir}
")
install(FILES ${pc_file} DESTINATION ${kelto_pc_dir})
