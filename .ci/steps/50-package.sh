#!/usr/bin/env bash
# The Debian packages as a user gets them: an optimised build, `cpack -G DEB`
# (libsockdispatch-dev and sockdispatch-examples), then (on a CI machine
# only, where changing the system is fine) each installed alone by
# `dpkg -i`: the installed sockdispatch-http answers curl on loopback; a
# consumer is built against /usr by find_package and by pkg-config; and
# `dpkg -r` again.
set -euo pipefail
build=build/package
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DSOCKDISPATCH_BUILD_TESTS=OFF -DSOCKDISPATCH_BUILD_EXAMPLES=ON -DSOCKDISPATCH_BUILD_BENCHMARKS=OFF
cmake --build "$build"
(cd "$build" && cpack -G DEB)
dev=$(ls "$build"/libsockdispatch-dev_*.deb)
examples=$(ls "$build"/sockdispatch-examples_*.deb)
dpkg-deb -c "$dev"
dpkg-deb -c "$examples"
# The TLS package, when TLS was built.
tls_deb=$(ls "$build"/libsockdispatch-tls-dev_*.deb 2>/dev/null || true)
[ -z "$tls_deb" ] || dpkg-deb -c "$tls_deb"

if [ "${CI:-}" != true ] || [ "$(id -u)" != 0 ]; then
    echo "not a CI machine run as root: $dev and $examples built, not installed"
    exit 0
fi
for package in libsockdispatch-dev sockdispatch-examples ${tls_deb:+libsockdispatch-tls-dev}; do
    if dpkg -s "$package" >/dev/null 2>&1; then
        echo "$package is installed already; leaving it alone" >&2
        exit 1
    fi
done
installed=
server=
finish() {
    [ -z "$server" ] || kill -KILL "$server" 2>/dev/null || true
    [ -z "$installed" ] || dpkg -r $installed
}
trap finish EXIT

# The programs alone: sockdispatch-http from /usr/bin on a port the system picks.
dpkg -i "$examples"
installed=sockdispatch-examples
[ "$(command -v sockdispatch-http)" = /usr/bin/sockdispatch-http ]
sockdispatch-http --port 0 >"$build/http.out" 2>"$build/http.err" &
server=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$build/http.out")
    [ -z "$port" ] || break
    sleep 0.1
done
[ -n "$port" ] || { cat "$build/http.err" >&2; exit 1; }
[ "$(curl -sS --max-time 10 "http://127.0.0.1:$port/")" = "Hello, World!" ]
kill -TERM "$server"
wait "$server"
server=
grep -q '^sockdispatch-http: 1 connections, 1 requests$' "$build/http.err"
dpkg -r sockdispatch-examples
installed=

# The library alone, and its TLS part, which goes out before it.
dpkg -i "$dev" $tls_deb
installed="${tls_deb:+libsockdispatch-tls-dev} libsockdispatch-dev"
consumer=tests/install/consumer
cmake -S "$consumer" -B "$build/consumer" -G Ninja -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
grep -q '^sockdispatch_DIR:PATH=/usr/' "$build/consumer/CMakeCache.txt"
cmake --build "$build/consumer"
"$build/consumer/host" | grep -qx 'echoed: hello'
"$build/consumer/probe"
bash tests/install/run_layer_echo.sh "$build/consumer/layer_echo"
"$build/consumer/layer_prints"

c++ -std=c++17 "$consumer/host.cpp" -o "$build/host-pc" $(pkg-config --cflags --libs sockdispatch-diagnostics)
"$build/host-pc" | grep -qx 'echoed: hello'
c++ -std=c++17 "$consumer/layer_prints.cpp" -o "$build/layer-prints-pc" $(pkg-config --cflags --libs sockdispatch-host)
"$build/layer-prints-pc"
if [ -n "$tls_deb" ]; then
    "$build/consumer/tls_probe" | grep -qx 'tls echoed: hello'
    c++ -std=c++17 "$consumer/tls_probe.cpp" -o "$build/tls-probe-pc" \
        $(pkg-config --cflags --libs sockdispatch-tls sockdispatch-diagnostics)
    "$build/tls-probe-pc" | grep -qx 'tls echoed: hello'
fi
echo "installed packages: sockdispatch-http answered curl; find_package and pkg-config consumers ran"
