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
# The TLS package, when TLS was built.
tls_deb=$(ls "$build"/libsockdispatch-tls-dev_*.deb 2>/dev/null || true)
[ -z "$tls_deb" ] || dpkg-deb -c "$tls_deb"

if [ "${CI:-}" != true ] || [ "$(id -u)" != 0 ]; then
    echo "not a CI machine run as root: $deb built, not installed"
    exit 0
fi
if dpkg -s libsockdispatch-dev >/dev/null 2>&1; then
    echo "libsockdispatch-dev is installed already; leaving it alone" >&2
    exit 1
fi
# The TLS package goes in with the core and out before it.
if [ -n "$tls_deb" ] && dpkg -s libsockdispatch-tls-dev >/dev/null 2>&1; then
    echo "libsockdispatch-tls-dev is installed already; leaving it alone" >&2
    exit 1
fi
dpkg -i "$deb" $tls_deb
trap 'dpkg -r ${tls_deb:+libsockdispatch-tls-dev} libsockdispatch-dev' EXIT

consumer=tests/install/consumer
cmake -S "$consumer" -B "$build/consumer" -G Ninja -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
grep -q '^sockdispatch_DIR:PATH=/usr/' "$build/consumer/CMakeCache.txt"
cmake --build "$build/consumer"
"$build/consumer/host" | grep -qx 'echoed: hello'
"$build/consumer/probe"

c++ -std=c++17 "$consumer/host.cpp" -o "$build/host-pc" $(pkg-config --cflags --libs sockdispatch-diagnostics)
"$build/host-pc" | grep -qx 'echoed: hello'
if [ -n "$tls_deb" ]; then
    "$build/consumer/tls_probe" | grep -qx 'tls echoed: hello'
    c++ -std=c++17 "$consumer/tls_probe.cpp" -o "$build/tls-probe-pc" \
        $(pkg-config --cflags --libs sockdispatch-tls sockdispatch-diagnostics)
    "$build/tls-probe-pc" | grep -qx 'tls echoed: hello'
fi
echo "installed package: find_package and pkg-config consumers ran"
