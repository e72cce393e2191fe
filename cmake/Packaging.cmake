# Install rules: the module, the interface headers, the qzbmp tool (its own
# directory installs it) with its man page and bash completion, a CMake
# package config and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Hosts load the file by this exact name, so no versioned SONAME link chain;
# being no library to link against, it lives in a directory of its own.
install(TARGETS qzbmprd80
  LIBRARY DESTINATION ${QZBMP_INSTALL_MODULEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/qzfiler/interfaces/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qzfiler/interfaces
  FILES_MATCHING PATTERN "*.h")

set(qzbmp_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qzbmprd80)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/qzbmprd80Config.cmake.in
  ${PROJECT_BINARY_DIR}/qzbmprd80Config.cmake
  INSTALL_DESTINATION ${qzbmp_config_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR QZBMP_INSTALL_MODULEDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/qzbmprd80ConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qzbmprd80Config.cmake
  ${PROJECT_BINARY_DIR}/qzbmprd80ConfigVersion.cmake
  DESTINATION ${qzbmp_config_dir})

# The .pc file finds its prefix from its own place, so the tree relocates.
set(qzbmp_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QZBMP_PC_TO_PREFIX /prefix/${qzbmp_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" QZBMP_PC_TO_PREFIX "${QZBMP_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qzbmprd80.pc.in
  ${PROJECT_BINARY_DIR}/qzbmprd80.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qzbmprd80.pc DESTINATION ${qzbmp_pc_dir})

if(QZBMP_WITH_TOOLS)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/qzbmp.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/qzbmp
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
