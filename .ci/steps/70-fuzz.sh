#!/usr/bin/env bash
# The model-based fuzzer for a bounded minute; a crash or mismatch fails CI.
set -euo pipefail
bash tests/fuzz/run 60
