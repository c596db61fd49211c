#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the whole CTest suite.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
scripts/deps.sh
scripts/build.sh
jobs="${BRINDEL_JOBS:-$(nproc)}"
ctest --test-dir build/dev --output-on-failure -j "$jobs"
