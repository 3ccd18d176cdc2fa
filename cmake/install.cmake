# cmake --install: the two core libraries and their headers, libQuorvel.so, the quorvel tool, the
# Java host classes, a CMake package (find_package(Quorvel CONFIG)) and a pkg-config file. Every
# file lands relative to the install prefix, so the tree works wherever it is installed or moved.
include(CMakePackageConfigHelpers)

set(QUORVEL_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvel)
set(QUORVEL_JAR_DESTINATION ${CMAKE_INSTALL_DATADIR}/java)

set(quorvel_install_targets quorvel_core quorvel_core_shared)
if(TARGET Quorvel)
  list(APPEND quorvel_install_targets Quorvel)
endif()
install(TARGETS ${quorvel_install_targets} EXPORT QuorvelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Only the public headers; the internal ones of src/ never leave the tree.
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/quorvel
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/include/quorvel/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel)
if(TARGET quorvel)
  install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET quorvel_sdk)
  install_jar(quorvel_sdk DESTINATION ${QUORVEL_JAR_DESTINATION})
  install_jar(quorvel_desktop DESTINATION ${QUORVEL_JAR_DESTINATION})
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The CMake package: Quorvel::core, Quorvel::core_shared and, when built, Quorvel::jni.
install(EXPORT QuorvelTargets NAMESPACE Quorvel:: DESTINATION ${QUORVEL_CMAKE_DESTINATION})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfig.cmake
  INSTALL_DESTINATION ${QUORVEL_CMAKE_DESTINATION}
  PATH_VARS QUORVEL_JAR_DESTINATION)
# Before 1.0 a minor version may change the interface: only the same major.minor is compatible.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvelConfigVersion.cmake
  DESTINATION ${QUORVEL_CMAKE_DESTINATION})

# quorvel.pc names the prefix given at install time (cmake --install --prefix), so it is written in
# two steps: everything else now, the prefix by the install script.
set(quorvel_pc_prefix "@CMAKE_INSTALL_PREFIX@")
foreach(dir libdir includedir)
  string(TOUPPER ${dir} dir_upper)
  set(quorvel_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir_upper}}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir_upper}}")
    set(quorvel_pc_${dir} "${CMAKE_INSTALL_${dir_upper}}")
  endif()
endforeach()
# The static core holds C++ code: a C program linking it (pkg-config --static) needs libstdc++.
set(quorvel_pc_libs_private "-lstdc++")
if(QUORVEL_LIBM)
  string(APPEND quorvel_pc_libs_private " -lm")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quorvel.pc.in @ONLY)
install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/quorvel.pc.in\"
  \"${CMAKE_CURRENT_BINARY_DIR}/quorvel.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
