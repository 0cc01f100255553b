#!/usr/bin/env bash
# The fuzzers for a bounded minute: the model-based channel fuzzer and the
# HTTP parser's, 30 s each; a crash or mismatch fails CI.
set -euo pipefail
bash tests/fuzz/run 30
