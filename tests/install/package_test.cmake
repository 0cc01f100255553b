# cpack -G DEB on the build tree: one .deb whose listing holds the headers,
# both libraries, the CMake package and the .pc files, and whose .pc files
# resolve to the unpacked tree.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONFIG=... -DLIBDIR=... -P package_test.cmake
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
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "cpack made ${n} .deb files: ${debs}")
endif()

run(dpkg-deb -c ${debs})
set(listing "${out}")
foreach(path include/sockdispatch/dispatcher.h include/sockdispatch/diagnostics.h
    "${LIBDIR}/libsockdispatch\\.(a|so)" "${LIBDIR}/libsockdispatch-diagnostics\\.(a|so)"
    ${LIBDIR}/cmake/sockdispatch/sockdispatch-config.cmake
    ${LIBDIR}/cmake/sockdispatch/sockdispatch-config-version.cmake
    ${LIBDIR}/cmake/sockdispatch/sockdispatch-targets.cmake
    ${LIBDIR}/pkgconfig/sockdispatch.pc ${LIBDIR}/pkgconfig/sockdispatch-diagnostics.pc
    "${LIBDIR}/libsockdispatch-host\\.(a|so)" ${LIBDIR}/pkgconfig/sockdispatch-host.pc
    include/sockdispatch/host.h)
  if(NOT listing MATCHES " \\./usr/${path}")
    message(FATAL_ERROR "the package lacks /usr/${path}:\n${listing}")
  endif()
endforeach()

run(dpkg-deb -f ${debs} Package Maintainer)
if(NOT out MATCHES "Package: libsockdispatch-dev\nMaintainer: .+<.+@.+>")
  message(FATAL_ERROR "package control fields:\n${out}")
endif()

run(dpkg-deb -x ${debs} ${WORK_DIR}/root)
set(ENV{PKG_CONFIG_PATH} ${WORK_DIR}/root/usr/${LIBDIR}/pkgconfig)
run(pkg-config --variable=includedir sockdispatch)
string(STRIP "${out}" includedir)
if(NOT EXISTS ${includedir}/sockdispatch/dispatcher.h)
  message(FATAL_ERROR "the packaged sockdispatch.pc points to ${includedir}")
endif()
message(STATUS "${debs}: contents and .pc check out")
