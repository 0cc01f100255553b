# Install rules: headers, both libraries, a CMake package and pkg-config files.
# Included only when sockdispatch is the top-level project or SOCKDISPATCH_INSTALL
# asks for it, so a parent that add_subdirectory()s it installs nothing of it.
include(CMakePackageConfigHelpers)

set(SOCKDISPATCH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sockdispatch)
# Every rule here belongs to the -dev package; the example programs go apart
# (examples/CMakeLists.txt), so that the library installs without them.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME dev)

install(TARGETS sockdispatch sockdispatch_diagnostics sockdispatch_host EXPORT sockdispatch-targets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/sockdispatch
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h" PATTERN "tls.h" EXCLUDE)
install(EXPORT sockdispatch-targets NAMESPACE sockdispatch::
  DESTINATION ${SOCKDISPATCH_CMAKE_DIR} FILE sockdispatch-targets.cmake)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sockdispatch-config.cmake.in
  ${PROJECT_BINARY_DIR}/sockdispatch-config.cmake
  INSTALL_DESTINATION ${SOCKDISPATCH_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sockdispatch-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/sockdispatch-config.cmake
  ${PROJECT_BINARY_DIR}/sockdispatch-config-version.cmake
  DESTINATION ${SOCKDISPATCH_CMAKE_DIR})

# The .pc files find the prefix from their own place (${pcfiledir}), so they
# stay right under `cmake --install --prefix` and in the Debian package, whose
# prefix differs from the one configured.
set(SOCKDISPATCH_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${SOCKDISPATCH_PC_DIR}")
  set(SOCKDISPATCH_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/${SOCKDISPATCH_PC_DIR}" "/")  # "../../"
  string(REGEX REPLACE "/$" "" up "${up}")
  set(SOCKDISPATCH_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(SOCKDISPATCH_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(SOCKDISPATCH_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc sockdispatch sockdispatch-diagnostics sockdispatch-host)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${SOCKDISPATCH_PC_DIR})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# TLS, when built: a component of its own with its own export set, so that
# the rest installs and packages without OpenSSL, and the CMake package
# loads sockdispatch::tls only where it was installed.
if(TARGET sockdispatch_tls)
  install(TARGETS sockdispatch_tls EXPORT sockdispatch-tls-targets COMPONENT tls)
  install(FILES ${PROJECT_SOURCE_DIR}/include/sockdispatch/tls.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sockdispatch COMPONENT tls)
  install(EXPORT sockdispatch-tls-targets NAMESPACE sockdispatch::
    DESTINATION ${SOCKDISPATCH_CMAKE_DIR} FILE sockdispatch-tls-targets.cmake COMPONENT tls)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/sockdispatch-tls.pc.in ${PROJECT_BINARY_DIR}/sockdispatch-tls.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/sockdispatch-tls.pc DESTINATION ${SOCKDISPATCH_PC_DIR} COMPONENT tls)
endif()
