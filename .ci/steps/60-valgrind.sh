#!/usr/bin/env bash
# Every test ctest knows that runs one of the build's own executables, each
# in its own process under valgrind memcheck (ctest's memcheck mode): a
# memory error or a definite or indirect leak fails the step. Tests added
# later are picked up as they are registered. Left out: tests whose command
# is not built here (a compiler run, a script), and tests labelled stress,
# fuzz or no_valgrind, which are bounded by wall time and would only run
# slower.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset dev >/dev/null
cmake --build --preset dev

cd build/dev
build_dir=$(pwd -P)

# Pick the tests by number from ctest's own listing.
picker=$(mktemp)
selection=Testing/memcheck-selection.txt
trap 'rm -f "$picker"' EXIT
cat >"$picker" <<'CMAKE'
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --show-only=json-v1
                OUTPUT_VARIABLE json RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "ctest --show-only=json-v1 failed")
endif()
string(JSON count LENGTH "${json}" tests)
set(picked "")
set(left_out "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  math(EXPR number "${i} + 1")
  string(JSON name GET "${json}" tests ${i} name)
  string(JSON program ERROR_VARIABLE no_command GET "${json}" tests ${i} command 0)
  if(no_command)
    list(APPEND left_out "${name} (no command)")
    continue()
  endif()
  file(REAL_PATH "${program}" program)
  string(FIND "${program}" "${BUILD_DIR}/" at)
  set(labels "")
  string(JSON properties ERROR_VARIABLE none LENGTH "${json}" tests ${i} properties)
  if(NOT none AND properties GREATER 0)
    math(EXPR last_property "${properties} - 1")
    foreach(p RANGE ${last_property})
      string(JSON property GET "${json}" tests ${i} properties ${p} name)
      if(property STREQUAL "LABELS")
        string(JSON labels GET "${json}" tests ${i} properties ${p} value)
      endif()
    endforeach()
  endif()
  if(NOT at EQUAL 0)
    list(APPEND left_out "${name} (runs ${program})")
  elseif(labels MATCHES "\"(stress|fuzz|no_valgrind)\"")
    list(APPEND left_out "${name} (label)")
  else()
    list(APPEND picked ${number})
  endif()
endforeach()
foreach(t IN LISTS left_out)
  message(STATUS "not under valgrind: ${t}")
endforeach()
list(LENGTH picked n)
message(STATUS "${n} of ${count} tests under valgrind")
list(JOIN picked "," picked)
file(WRITE "${OUT}" "0,0,0,${picked}\n")
CMAKE
mkdir -p Testing
cmake -DBUILD_DIR="$build_dir" -DOUT="$selection" -P "$picker"
if [ "$(cat "$selection")" = "0,0,0," ]; then
    echo "no test to run under valgrind"
    exit 0
fi

valgrind=$(command -v valgrind)
options="--error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect"
options+=" --show-leak-kinds=definite,indirect --child-silent-after-fork=yes --num-callers=30"
# A test that replaces operator new to count allocations keeps its own:
# valgrind still sees every block through malloc and free.
options+=" --soname-synonyms=somalloc=nouserintercepts"

rm -f Testing/Temporary/MemoryChecker.*.log
status=0
ctest -T memcheck -I "$selection" --parallel "$(nproc)" --timeout 600 \
    --overwrite MemoryCheckCommand="$valgrind" \
    --overwrite MemoryCheckCommandOptions="$options" \
    --output-on-failure 2>&1 | grep -v 'DartConfiguration.tcl' || status=$?

# ctest keeps valgrind's report apart from the test output: show the ones
# that found something.
for log in Testing/Temporary/MemoryChecker.*.log; do
    [ -e "$log" ] || continue
    if grep -qE 'ERROR SUMMARY: [1-9]|(definitely|indirectly) lost: [1-9]' "$log"; then
        echo "==== $log"
        cat "$log"
        status=1
    fi
done
exit "$status"
