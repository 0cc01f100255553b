# `cpack -G DEB` in the build directory packs what `cmake --install` lays out.
# Headers and static libraries make a -dev package; a shared build also
# declares the shared libraries it needs (dpkg-shlibdeps, from dpkg-dev).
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
