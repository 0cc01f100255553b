#!/usr/bin/env bash
# The module stays below everything else: nothing under src/core, and none
# of the module's own headers, includes a header of the host layer, TLS or
# the examples.
#
#   bash layering.sh SOURCE_DIR
set -euo pipefail
cd "$1"
module=(src/core include/sockdispatch/dispatcher.h include/sockdispatch/diagnostics.h)
above='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]((sockdispatch/)?(host|tls)[/.]|common/|examples/|openssl/)'
if hits=$(grep -rnE "$above" "${module[@]}"); then
    echo "FAIL: the module includes a header from above it:" >&2
    echo "$hits" >&2
    exit 1
fi
# And the check itself must see an include written the way the layer's are.
probe='#include "sockdispatch/host/connection.h"'
grep -qE "$above" <<<"$probe" || { echo "FAIL: the pattern misses $probe" >&2; exit 1; }
echo "the module includes nothing above it"
