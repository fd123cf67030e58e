# Installs what a host needs: the shared library (versioned, with its
# SONAME link), the public header, the licence, a pkg-config file and a
# CMake package whose target is halvora_quic::halvora_quic.
include(CMakePackageConfigHelpers)

set(HQ_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/halvora_quic)

install(TARGETS halvora_quic EXPORT halvora_quic_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/halvora_quic.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT halvora_quic_targets
  NAMESPACE halvora_quic::
  FILE halvora_quic-targets.cmake
  DESTINATION ${HQ_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/halvora_quic-config.cmake.in
  ${PROJECT_BINARY_DIR}/halvora_quic-config.cmake
  INSTALL_DESTINATION ${HQ_CMAKE_PACKAGE_DIR})
# The header promises compatibility within one major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/halvora_quic-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/halvora_quic-config.cmake
  ${PROJECT_BINARY_DIR}/halvora_quic-config-version.cmake
  DESTINATION ${HQ_CMAKE_PACKAGE_DIR})

# The .pc file finds its prefix from its own place, so an installed tree can
# be moved (or installed with cmake --install --prefix) and still work.
file(RELATIVE_PATH HQ_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" HQ_PC_TO_PREFIX "${HQ_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/halvora_quic.pc.in ${PROJECT_BINARY_DIR}/halvora_quic.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/halvora_quic.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
