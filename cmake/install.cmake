# Installs what a host needs: the shared library (versioned, with its
# SONAME link), the public header, the licence, a pkg-config file and a
# CMake package whose target is halvora_quic::halvora_quic.
include(CMakePackageConfigHelpers)

set(HQ_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/halvora_quic)

# The target names its include directory itself (src/ffi/CMakeLists.txt), so there is no
# INCLUDES DESTINATION here: it would list the directory a second time.
install(TARGETS halvora_quic EXPORT halvora_quic_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/halvora_quic.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT halvora_quic_targets
  NAMESPACE halvora_quic::
  FILE halvora_quic-targets.cmake
  DESTINATION ${HQ_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/halvora_quic-config.cmake.in
  ${PROJECT_BINARY_DIR}/halvora_quic-config.cmake
  INSTALL_DESTINATION ${HQ_CMAKE_PACKAGE_DIR})
# The header promises compatibility within one major version; while that
# is 0, each minor version may change behaviour, so only the same minor
# version is accepted.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(hq_compatibility SameMinorVersion)
else()
  set(hq_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/halvora_quic-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY ${hq_compatibility})
install(FILES
  ${PROJECT_BINARY_DIR}/halvora_quic-config.cmake
  ${PROJECT_BINARY_DIR}/halvora_quic-config-version.cmake
  DESTINATION ${HQ_CMAKE_PACKAGE_DIR})

# The .pc file is written when it is installed, once the prefix is certain
# (cmake --install --prefix may differ from the configured one), so that it
# holds the real paths and pkg-config prints them as they are.
install(CODE "
  set(HQ_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(HQ_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(HQ_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(HQ_PC_VERSION \"${PROJECT_VERSION}\")
  set(HQ_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/halvora_quic.pc.in\")
  set(HQ_PC_OUTPUT \"${PROJECT_BINARY_DIR}/pkgconfig/halvora_quic.pc\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/write_pc.cmake\")
  file(INSTALL \"\${HQ_PC_OUTPUT}\" DESTINATION \"\${HQ_PC_LIBDIR_ABSOLUTE}/pkgconfig\")
")
