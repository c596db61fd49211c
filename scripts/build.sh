#!/usr/bin/env bash
# Configures and builds the native development build (build/dev) with ccache kept outside the
# clone, so a second build on the same machine costs little. Extra arguments go to the build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
. scripts/lib.sh
brindel_ccache
cmake --preset dev "${launcher[@]}" >/dev/null
jobs="${BRINDEL_JOBS:-$(nproc)}"
cmake --build build/dev -j "$jobs" "$@"
