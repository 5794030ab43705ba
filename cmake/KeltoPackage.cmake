# Install rules and the package configuration: find_package(kelto CONFIG REQUIRED COMPONENTS ...)
# then link kelto::<component>. Release and debug trees installed into one prefix give each
# consumer the flavour that matches its build type.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelto DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kelto-targets NAMESPACE kelto:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelto)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelto-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kelto-config.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelto)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kelto-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelto-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/kelto-config-version.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelto)
