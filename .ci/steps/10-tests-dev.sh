#!/usr/bin/env bash
# The README's test command, exactly as a new user types it.
set -euo pipefail
cmake --workflow --preset dev
