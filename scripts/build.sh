#!/usr/bin/env bash
# Configures and builds the native development build (build/dev) with ccache kept outside the
# clone, so a second build on the same machine costs little. Extra arguments go to the build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
export CCACHE_DIR="${CCACHE_DIR:-${BRINDEL_CACHE:-$HOME/.cache/brindel}/ccache}" CCACHE_BASEDIR="$here"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset dev "${launcher[@]}" >/dev/null
jobs="${BRINDEL_JOBS:-$(nproc)}"
cmake --build build/dev -j "$jobs" "$@"
