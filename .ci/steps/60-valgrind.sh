#!/usr/bin/env bash
# Every test ctest knows, each in its own process under valgrind memcheck:
# any memory error or a definite or indirect leak fails the step. Tests
# added later are picked up as they are registered. Tests labelled stress,
# fuzz or no_valgrind are left out: they are bounded by wall time, and under
# valgrind they would only run slower.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset dev >/dev/null
cmake --build --preset dev

valgrind=$(command -v valgrind)
options="--error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect"
options+=" --show-leak-kinds=definite,indirect --child-silent-after-fork=yes --num-callers=30"
# A test that replaces operator new to count allocations keeps its own:
# valgrind still sees every block through malloc and free.
options+=" --soname-synonyms=somalloc=nouserintercepts"

cd build/dev
rm -f Testing/Temporary/MemoryChecker.*.log
status=0
ctest -T memcheck --parallel "$(nproc)" --timeout 600 --label-exclude '^(stress|fuzz|no_valgrind)$' \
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
