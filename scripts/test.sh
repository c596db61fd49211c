#!/usr/bin/env bash
# Every test: installs what is missing, builds, runs the whole CTest suite and a short run of
# each fuzz target (when clang is there), then the Windows build and its tests under Wine
# (scripts/test-windows.sh). BRINDEL_SKIP_WINDOWS=1 skips the latter on a developer's machine.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
scripts/deps.sh
scripts/build.sh
jobs="${BRINDEL_JOBS:-$(nproc)}"
# The end-to-end tests use the build's fixed ports (8443, 4444, 5555, 4446): when we may, they
# run in a private network namespace so that nothing else on the machine can hold those ports.
isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up 2>/dev/null || ifconfig lo up; exec "$@"' isolated "$@"
  else
    "$@"
  fi
}
isolated ctest --test-dir build/dev --output-on-failure -j "$jobs"
# A few seconds of each fuzz target from its seed corpus (about 30 s on two cores, after
# the fuzz build); scripts/fuzz.sh SECONDS runs them longer.
if command -v clang++-14 >/dev/null && [ -n "$(find /usr/lib/llvm-14/lib/clang -name 'libclang_rt.fuzzer-x86_64.a' 2>/dev/null)" ]; then
  BRINDEL_JOBS="$jobs" isolated scripts/fuzz.sh "${BRINDEL_FUZZ_SECONDS:-5}"
fi
if [ "${BRINDEL_SKIP_WINDOWS:-0}" != 1 ]; then
  BRINDEL_JOBS="$jobs" scripts/test-windows.sh
fi
