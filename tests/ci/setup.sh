#!/usr/bin/env bash
# .ci/setup as root without sudo, as a user with sudo, and as a user without
# it, on a machine with none, some or all of the packages. apt-get, sudo,
# id and dpkg-query are stand-ins on a PATH that holds nothing else but sed,
# env and dirname: apt-get records each call and refuses to run as a user,
# sudo clears the environment as the real one does. Then the README's two
# commands must be what .ci/run runs.
#
#   bash setup.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

mkdir "$work/tools"
for tool in sed env dirname; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done
cat >"$work/tools/id" <<'SH'
#!/bin/bash
[ "$1" = -u ] && echo "$FAKE_UID"
SH
cat >"$work/tools/dpkg-query" <<'SH'
#!/bin/bash
for package in $FAKE_INSTALLED; do
    [ "$package" = "${!#}" ] && { printf installed; exit 0; }
done
exit 1
SH
cat >"$work/tools/apt-get" <<'SH'
#!/bin/bash
[ "$FAKE_UID" = 0 ] || { echo "apt-get: are you root?" >&2; exit 100; }
echo "apt-get $* (DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-})" >>"$FAKE_LOG"
[ "$1" != "${FAKE_FAILS:-}" ]
SH
cat >"$work/sudo" <<'SH'
#!/bin/bash
echo "sudo $*" >>"$FAKE_LOG"
exec env -i PATH="$PATH" FAKE_UID=0 FAKE_LOG="$FAKE_LOG" FAKE_FAILS="${FAKE_FAILS:-}" "$@"
SH
chmod +x "$work/tools"/* "$work/sudo"
bash=$(command -v bash)

# run NAME UID SUDO INSTALLED [FAILS]: runs .ci/setup, sets status, log, err.
run() {
    local name=$1 uid=$2 with_sudo=$3 installed=$4 fails=${5:-} bin="$work/$1.bin"
    cp -r "$work/tools" "$bin"
    [ "$with_sudo" = no ] || cp "$work/sudo" "$bin/sudo"
    log="$work/$name.log"
    : >"$log"
    status=0
    env -i PATH="$bin" FAKE_UID="$uid" FAKE_INSTALLED="$installed" FAKE_LOG="$log" FAKE_FAILS="$fails" \
        "$bash" "$source_dir/.ci/setup" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    err=$(cat "$work/$name.err")
    current=$name
}

expect_status() { [ "$status" = "$1" ] || fail "$current: status $status, not $1: $err"; }
expect_line() { grep -qE -- "$2" <<<"$(sed -n "${1}p" "$log")" || fail "$current: line $1 of the calls is not /$2/:
$(cat "$log")"; }
expect_calls() {
    local n
    n=$(sed -n '$=' "$log")
    [ "${n:-0}" = "$1" ] || fail "$current: $n calls, not $1:
$(cat "$log")"
}

# Root on a fresh image: apt-get itself, the lists first, every package.
run root-fresh 0 no ""
expect_status 0
expect_calls 2
expect_line 1 '^apt-get update .*\(DEBIAN_FRONTEND=noninteractive\)$'
expect_line 2 '^apt-get install -y .* cmake ninja-build g\+\+ .* curl .*\(DEBIAN_FRONTEND=noninteractive\)$'
for word in $(sed -n '2{s/ (DEBIAN_FRONTEND=.*//;s/.* --no-install-recommends //;p}' "$log"); do
    [[ $word =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || fail "$current: [$word] of .ci/packages is no package name"
done

# A user with sudo: both calls through it, the setting on sudo's command line.
run user-sudo 1000 yes "cmake g++"
expect_status 0
expect_calls 4
expect_line 1 '^sudo env DEBIAN_FRONTEND=noninteractive apt-get update'
expect_line 2 '^apt-get update .*\(DEBIAN_FRONTEND=noninteractive\)$'
expect_line 3 '^sudo env DEBIAN_FRONTEND=noninteractive apt-get install'
expect_line 4 '^apt-get install .* ninja-build .*\(DEBIAN_FRONTEND=noninteractive\)$'
! grep -qE '^apt-get install .* (cmake|g\+\+)( |$)' "$log" || fail "$current: installed packages asked for again"

# A user without sudo: a message that says what to do, and no apt-get.
run user-no-sudo 1000 no ""
expect_status 1
expect_calls 0
grep -q 'sudo is not installed; run this as root' <<<"$err" || fail "$current: message [$err]"

# Nothing missing: no root needed, nothing run.
all=$(sed -e 's/#.*//' "$source_dir/.ci/packages" | tr -s ' \n' ' ')
run user-complete 1000 no "$all"
expect_status 0
expect_calls 0

# Lists that cannot be fetched stop it before any install.
run root-offline 0 no "" update
expect_status 1
expect_calls 1

# The README's two commands, word for word, are what CI runs.
commands=$(sed -n '/^```sh$/,/^```$/{/^```/d;p}' "$source_dir/README.md" | head -n 2)
[ "$(wc -l <<<"$commands")" = 2 ] || fail "the README has not two commands"
while IFS= read -r command; do
    grep -qxF -e "$command" -e "$command || exit" "$source_dir/.ci/run" || fail ".ci/run does not run [$command]"
done <<<"$commands"
echo PASS
