# cpack -G DEB on the build tree: libsockdispatch-dev, whose listing holds the
# headers, the libraries, the CMake package and the .pc files, and whose .pc
# files resolve to the unpacked tree; when the examples are built,
# sockdispatch-examples with the three programs (neither holds the other's
# files, nor, in a static build, depends on the other); and with TLS built,
# libsockdispatch-tls-dev, which holds the TLS part and depends on the first.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONFIG=... -DLIBDIR=... -DEXAMPLES=0|1 -DTLS=0|1
#       -P package_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "failed (${rc}): ${line}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

if(CONFIG)  # empty for a single-config build without CMAKE_BUILD_TYPE
  set(config -C ${CONFIG})
endif()
run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR} ${config})
file(GLOB debs ${WORK_DIR}/*.deb)
file(GLOB dev ${WORK_DIR}/libsockdispatch-dev_*.deb)
file(GLOB examples ${WORK_DIR}/sockdispatch-examples_*.deb)
file(GLOB tls_debs ${WORK_DIR}/libsockdispatch-tls-dev_*.deb)
list(LENGTH debs n)
set(expected 1)
if(EXAMPLES)
  math(EXPR expected "${expected} + 1")
endif()
if(TLS)
  math(EXPR expected "${expected} + 1")
endif()
if(NOT n EQUAL expected OR NOT dev OR (EXAMPLES AND NOT examples) OR (TLS AND NOT tls_debs))
  message(FATAL_ERROR "cpack made ${debs}; examples built: ${EXAMPLES}, TLS built: ${TLS}")
endif()

run(dpkg-deb -c ${dev})
set(listing "${out}")
if(listing MATCHES " \\./usr/bin/")
  message(FATAL_ERROR "the -dev package holds programs:\n${listing}")
endif()
foreach(path include/sockdispatch/dispatcher.h include/sockdispatch/diagnostics.h
    "${LIBDIR}/libsockdispatch\\.(a|so)" "${LIBDIR}/libsockdispatch-diagnostics\\.(a|so)"
    ${LIBDIR}/cmake/sockdispatch/sockdispatch-config.cmake
    ${LIBDIR}/cmake/sockdispatch/sockdispatch-config-version.cmake
    ${LIBDIR}/cmake/sockdispatch/sockdispatch-targets.cmake
    ${LIBDIR}/pkgconfig/sockdispatch.pc ${LIBDIR}/pkgconfig/sockdispatch-diagnostics.pc
    "${LIBDIR}/libsockdispatch-host\\.(a|so)" ${LIBDIR}/pkgconfig/sockdispatch-host.pc
    include/sockdispatch/host.h include/sockdispatch/host/connection.h)
  if(NOT listing MATCHES " \\./usr/${path}")
    message(FATAL_ERROR "the package lacks /usr/${path}:\n${listing}")
  endif()
endforeach()

run(dpkg-deb -f ${dev} Package Maintainer)
if(NOT out MATCHES "Package: libsockdispatch-dev\nMaintainer: .+<.+@.+>")
  message(FATAL_ERROR "package control fields:\n${out}")
endif()

run(dpkg-deb -x ${dev} ${WORK_DIR}/root)
set(ENV{PKG_CONFIG_PATH} ${WORK_DIR}/root/usr/${LIBDIR}/pkgconfig)
run(pkg-config --variable=includedir sockdispatch)
string(STRIP "${out}" includedir)
if(NOT EXISTS ${includedir}/sockdispatch/dispatcher.h)
  message(FATAL_ERROR "the packaged sockdispatch.pc points to ${includedir}")
endif()

if(EXAMPLES)
  run(dpkg-deb -c ${examples})
  set(listing "${out}")
  foreach(program sockdispatch-echo sockdispatch-http sockdispatch-get sockdispatch-demo)
    if(NOT listing MATCHES " \\./usr/bin/${program}\n")
      message(FATAL_ERROR "the examples package lacks /usr/bin/${program}:\n${listing}")
    endif()
  endforeach()
  # The systemd units of sockdispatch-http, naming the program where the package puts it.
  foreach(unit sockdispatch-http.service sockdispatch-http.socket)
    if(NOT listing MATCHES " \\./usr/lib/systemd/system/${unit}\n")
      message(FATAL_ERROR "the examples package lacks the unit ${unit}:\n${listing}")
    endif()
  endforeach()
  run(dpkg-deb -x ${examples} ${WORK_DIR}/examples-root)
  file(STRINGS ${WORK_DIR}/examples-root/usr/lib/systemd/system/sockdispatch-http.service exec REGEX "^ExecStart=")
  if(NOT exec MATCHES "^ExecStart=/usr/bin/sockdispatch-http ")
    message(FATAL_ERROR "the packaged service starts: ${exec}")
  endif()
  string(REGEX REPLACE "[^\n]* \\./usr/lib/systemd/[^\n]*\n" "" others "${listing}")
  if(others MATCHES " \\./usr/(include|lib)/[^\n]")
    message(FATAL_ERROR "the examples package holds files of the -dev package:\n${listing}")
  endif()
  run(dpkg-deb -f ${examples} Package Depends)
  if(NOT out MATCHES "^Package: sockdispatch-examples\n")
    message(FATAL_ERROR "examples package control fields:\n${out}")
  endif()
  file(STRINGS ${BUILD_DIR}/CMakeCache.txt shared REGEX "^BUILD_SHARED_LIBS:BOOL=(ON|TRUE|1)$")
  if(NOT shared AND out MATCHES "libsockdispatch")
    message(FATAL_ERROR "the static build's examples package depends on the library's:\n${out}")
  endif()
endif()

if(" ${listing}" MATCHES "sockdispatch/tls\\.h|sockdispatch-tls")
  message(FATAL_ERROR "the core package holds a part of TLS:\n${listing}")
endif()

if(TLS)
  run(dpkg-deb -c ${tls_debs})
  set(tls_listing "${out}")
  foreach(path include/sockdispatch/tls.h "${LIBDIR}/libsockdispatch-tls\\.(a|so)"
      ${LIBDIR}/cmake/sockdispatch/sockdispatch-tls-targets.cmake ${LIBDIR}/pkgconfig/sockdispatch-tls.pc)
    if(NOT tls_listing MATCHES " \\./usr/${path}")
      message(FATAL_ERROR "the TLS package lacks /usr/${path}:\n${tls_listing}")
    endif()
  endforeach()
  run(dpkg-deb -f ${tls_debs} Package Depends)
  if(NOT out MATCHES "Package: libsockdispatch-tls-dev\nDepends: .*libsockdispatch-dev \\(= [^)]+\\)"
     OR NOT out MATCHES "libssl-dev")
    message(FATAL_ERROR "TLS package control fields:\n${out}")
  endif()
  run(dpkg-deb -x ${tls_debs} ${WORK_DIR}/root)
  run(pkg-config --variable=includedir sockdispatch-tls)
  string(STRIP "${out}" includedir)
  if(NOT EXISTS ${includedir}/sockdispatch/tls.h)
    message(FATAL_ERROR "the packaged sockdispatch-tls.pc points to ${includedir}")
  endif()
endif()
message(STATUS "${debs}: contents and .pc check out")
