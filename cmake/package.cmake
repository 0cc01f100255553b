# `cpack -G DEB` in the build directory packs what `cmake --install` lays out,
# one package per component: headers and static libraries make
# libsockdispatch-dev; the example programs, when built, make
# sockdispatch-examples. Each installs without the other, since the programs
# carry the static library in them. A shared build also declares the shared
# libraries it needs (dpkg-shlibdeps, from dpkg-dev), and its programs
# depend on the -dev package, which holds the libraries they load.
set(CPACK_PACKAGE_NAME libsockdispatch-dev)
set(CPACK_PACKAGE_VENDOR "sockdispatch maintainers")
set(CPACK_PACKAGE_CONTACT "Seed c53e48d8 maintainers <maintainers@users.noreply.c-seed-c53e48d8.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "A host derives from dispatcher, overrides the hooks it needs and runs dispatcher::loop. Headers, the libraries sockdispatch and sockdispatch-diagnostics, a CMake package and pkg-config files.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ${BUILD_SHARED_LIBS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libsockdispatch-dev)
set(CPACK_COMPONENT_DEV_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_NAME sockdispatch-examples)
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SECTION net)
# (CPack puts the project's summary line above each package's description.)
set(CPACK_COMPONENT_EXAMPLES_DESCRIPTION
  "The example programs: sockdispatch-echo, an echo server; sockdispatch-http, which answers every request with Hello, World!; and sockdispatch-demo, an echo server and a crowd of clients in one loop.")
find_program(SOCKDISPATCH_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_EXAMPLES_PACKAGE_DEPENDS "libsockdispatch-dev (= ${PROJECT_VERSION})")
  # dpkg-shlibdeps finds the project's own libraries in the build tree.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
elseif(SOCKDISPATCH_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_EXAMPLES_PACKAGE_SHLIBDEPS ON)  # libc6, libstdc++6
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build/" "/build-")

# ---- TLS: a package of its own, libsockdispatch-tls-dev (the "tls" install
# component: its header, library, CMake export and .pc file), so that the
# core package needs no OpenSSL. Everything else stays in libsockdispatch-dev.
if(TARGET sockdispatch_tls)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME libsockdispatch-dev)
  set(CPACK_DEBIAN_TLS_PACKAGE_NAME libsockdispatch-tls-dev)
  set(CPACK_DEBIAN_TLS_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TLS_PACKAGE_DEPENDS "libssl-dev (>= 3)")
  set(CPACK_COMPONENT_TLS_DEPENDS Unspecified)
  set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_TLS_DESCRIPTION
    "TLS for sockdispatch's connections, on OpenSSL 3: the library sockdispatch-tls, its header, its part of the CMake package (component tls) and sockdispatch-tls.pc.")
endif()

include(CPack)
