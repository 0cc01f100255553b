# Installs the build tree into a fresh prefix and builds the consumer three
# ways: find_package, pkg-config (a plain compiler command line) and
# add_subdirectory. Each way builds and runs `host`, `probe`, `layer_echo` and
# `layer_prints`, and with TLS built (TLS true) `tls_probe` as well. The
# example programs, when built, are installed in bin/ and run from there.
#
# cmake -DMODE=static|shared -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=...
#       -DGENERATOR=... -DCXX=... -DCXX_FLAGS=... -DLINKER_FLAGS=...
#       -DBUILD_TYPE=... -DCONFIG=... -DLIBDIR=... -DVERSION=... -DEXAMPLES=0|1 -DTLS=0|1
#       -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

set(consumer ${CMAKE_CURRENT_LIST_DIR}/consumer)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "failed (${rc}): ${line}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_in text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: no match for '${pattern}' in:\n${text}")
  endif()
endfunction()

# host prints the echoed line; probe checks its own read event.
function(run_consumers dir how)
  run(${dir}/host)
  expect_in("${out}" "echoed: hello\n" "${how} host")
  run(${dir}/probe)
  expect_in("${out}" "probe: handle_read ran" "${how} probe")
  run(bash ${CMAKE_CURRENT_LIST_DIR}/run_layer_echo.sh ${dir}/layer_echo)
  expect_in("${out}" "layer echo: round trip, idle close and SIGTERM ran" "${how} layer_echo")
  run(${dir}/layer_prints)
  expect_in("${out}" "^layer prints: the program's srv_dbgprintf took the close\n$" "${how} layer_prints")
  set(ran "host, probe, layer_echo and layer_prints")
  if(TLS)
    run(${dir}/tls_probe)
    expect_in("${out}" "tls echoed: hello\n" "${how} tls_probe")
    set(ran "host, probe, layer_echo, layer_prints and tls_probe")
  endif()
  message(STATUS "${how}: ${ran} ran")
endfunction()

set(consumer_cache -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)

# A library built and installed alone, shared; the build tree's own is static.
if(MODE STREQUAL "shared")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build ${consumer_cache} -DBUILD_SHARED_LIBS=ON
    -DSOCKDISPATCH_TLS=${TLS} -DSOCKDISPATCH_BUILD_TESTS=OFF -DSOCKDISPATCH_BUILD_EXAMPLES=${EXAMPLES}
    -DSOCKDISPATCH_BUILD_BENCHMARKS=OFF)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  set(BUILD_DIR ${WORK_DIR}/build)
endif()

if(CONFIG)  # empty for a single-config build without CMAKE_BUILD_TYPE
  set(config --config ${CONFIG})
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config})
set(expected include/sockdispatch/dispatcher.h include/sockdispatch/diagnostics.h
  ${LIBDIR}/cmake/sockdispatch/sockdispatch-config.cmake
  ${LIBDIR}/cmake/sockdispatch/sockdispatch-config-version.cmake
  ${LIBDIR}/pkgconfig/sockdispatch.pc ${LIBDIR}/pkgconfig/sockdispatch-diagnostics.pc
  ${LIBDIR}/pkgconfig/sockdispatch-host.pc include/sockdispatch/host.h
  include/sockdispatch/host/connection.h include/sockdispatch/host/event_loop.h)
if(MODE STREQUAL "shared")
  list(APPEND expected ${LIBDIR}/libsockdispatch.so.0 ${LIBDIR}/libsockdispatch-diagnostics.so.0
    ${LIBDIR}/libsockdispatch-host.so.0)
else()
  list(APPEND expected ${LIBDIR}/libsockdispatch.a ${LIBDIR}/libsockdispatch-diagnostics.a
    ${LIBDIR}/libsockdispatch-host.a)
endif()
if(EXAMPLES)
  list(APPEND expected bin/sockdispatch-echo bin/sockdispatch-http bin/sockdispatch-get bin/sockdispatch-demo)
endif()
if(TLS)
  list(APPEND expected include/sockdispatch/tls.h ${LIBDIR}/cmake/sockdispatch/sockdispatch-tls-targets.cmake
    ${LIBDIR}/pkgconfig/sockdispatch-tls.pc)
  if(MODE STREQUAL "shared")
    list(APPEND expected ${LIBDIR}/libsockdispatch-tls.so.0)
  else()
    list(APPEND expected ${LIBDIR}/libsockdispatch-tls.a)
  endif()
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "cmake --install laid out no ${file}")
  endif()
endforeach()
if(EXAMPLES)  # a shared build's programs find the libraries of the prefix
  run(${prefix}/bin/sockdispatch-demo --clients 4 --messages 3)
  expect_in("${out}" "^sockdispatch-demo: 4 connections, 12 messages, " "installed sockdispatch-demo")
  run(${prefix}/bin/sockdispatch-get --help)
  expect_in("${out}" "\nexit status:\n" "installed sockdispatch-get")
endif()

# find_package, from the prefix only.
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/find ${consumer_cache} -DCMAKE_PREFIX_PATH=${prefix})
file(STRINGS ${WORK_DIR}/find/CMakeCache.txt found REGEX "^sockdispatch_DIR:")
expect_in("${found}" "=${prefix}/" "find_package")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find)
run_consumers(${WORK_DIR}/find "find_package (${MODE})")

if(MODE STREQUAL "shared")
  return()  # the rest needs nothing a shared build would change
endif()

# pkg-config, as a Makefile would use it.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --modversion sockdispatch)
expect_in("${out}" "^${VERSION}\n" "pkg-config --modversion")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")
file(MAKE_DIRECTORY ${WORK_DIR}/pc)
foreach(pair host:sockdispatch-diagnostics probe:sockdispatch layer_echo:sockdispatch-host
    layer_prints:sockdispatch-host)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 program)
  list(GET pair 1 package)
  run(pkg-config --cflags --libs ${package})
  separate_arguments(pc_flags UNIX_COMMAND "${out}")
  run(${CXX} -std=c++17 ${cxx_flags} ${consumer}/${program}.cpp -o ${WORK_DIR}/pc/${program}
    ${pc_flags} ${linker_flags})
endforeach()
if(TLS)  # its print functions from sockdispatch-diagnostics, named after it
  run(pkg-config --cflags --libs sockdispatch-tls sockdispatch-diagnostics)
  separate_arguments(pc_flags UNIX_COMMAND "${out}")
  run(${CXX} -std=c++17 ${cxx_flags} ${consumer}/tls_probe.cpp -o ${WORK_DIR}/pc/tls_probe ${pc_flags} ${linker_flags})
endif()
run_consumers(${WORK_DIR}/pc "pkg-config")

# add_subdirectory: builds, and leaks neither flags, tests nor install rules.
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/sub ${consumer_cache} -DSOCKDISPATCH_SOURCE=${SOURCE_DIR}
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/sub)
run_consumers(${WORK_DIR}/sub "add_subdirectory")
file(READ ${WORK_DIR}/sub/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON command GET "${commands}" ${i} command)
  string(JSON file GET "${commands}" ${i} file)
  if(file MATCHES "/consumer/(host|probe|layer_echo|layer_prints)\\.cpp$" AND command MATCHES " -W(all|extra|pedantic|error)")
    message(FATAL_ERROR "warning flags leaked into the parent: ${command}")
  endif()
  if(file MATCHES "/src/core/dispatcher\\.cpp$" AND NOT command MATCHES " -Wall")
    message(FATAL_ERROR "the embedded library lost its own warnings: ${command}")
  endif()
endforeach()
if(EXISTS ${WORK_DIR}/sub/CPackConfig.cmake OR EXISTS ${WORK_DIR}/sub/sockdispatch/CTestTestfile.cmake)
  message(FATAL_ERROR "the embedded sockdispatch set up packaging or tests")
endif()
run(${CMAKE_COMMAND} --install ${WORK_DIR}/sub --prefix ${WORK_DIR}/sub-prefix)
if(EXISTS ${WORK_DIR}/sub-prefix)
  message(FATAL_ERROR "installing the parent installed the embedded sockdispatch")
endif()
