#!/usr/bin/env bash
# The Debian package as a user gets it: an optimised build, `cpack -G DEB`,
# then (on a CI machine only, where changing the system is fine) `dpkg -i`,
# a consumer built against /usr by find_package and by pkg-config, and
# `dpkg -r` again.
set -euo pipefail
build=build/package
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSOCKDISPATCH_BUILD_TESTS=OFF -DSOCKDISPATCH_BUILD_EXAMPLES=OFF -DSOCKDISPATCH_BUILD_BENCHMARKS=OFF
cmake --build "$build"
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/libsockdispatch-dev_*.deb)
dpkg-deb -c "$deb"

if [ "${CI:-}" != true ] || [ "$(id -u)" != 0 ]; then
    echo "not a CI machine run as root: $deb built, not installed"
    exit 0
fi
if dpkg -s libsockdispatch-dev >/dev/null 2>&1; then
    echo "libsockdispatch-dev is installed already; leaving it alone" >&2
    exit 1
fi
dpkg -i "$deb"
trap 'dpkg -r libsockdispatch-dev' EXIT

consumer=tests/install/consumer
cmake -S "$consumer" -B "$build/consumer" -G Ninja -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
grep -q '^sockdispatch_DIR:PATH=/usr/' "$build/consumer/CMakeCache.txt"
cmake --build "$build/consumer"
"$build/consumer/host" | grep -qx 'echoed: hello'
"$build/consumer/probe"
bash tests/install/run_layer_echo.sh "$build/consumer/layer_echo"

c++ -std=c++17 "$consumer/host.cpp" -o "$build/host-pc" $(pkg-config --cflags --libs sockdispatch-diagnostics)
"$build/host-pc" | grep -qx 'echoed: hello'
echo "installed package: find_package and pkg-config consumers ran"
