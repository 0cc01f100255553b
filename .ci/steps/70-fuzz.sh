#!/usr/bin/env bash
# The fuzzers, 30 s each: the model-based channel fuzzer, the HTTP server's
# request parser and the client's answer parser; a crash or mismatch fails CI.
set -euo pipefail
bash tests/fuzz/run 30
