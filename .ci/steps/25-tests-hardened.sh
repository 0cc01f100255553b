#!/usr/bin/env bash
# Optimised with _FORTIFY_SOURCE=2 and UBSan: a far FD_SET overflow that
# ASan misses is caught here.
set -euo pipefail
cmake --workflow --preset hardened
