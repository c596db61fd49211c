#!/usr/bin/env bash
# Every benchmark in one run: each prints its rows (ours beside a peer's, interleaved rounds,
# min and median, ratio against the goal, machine load at start and end). The whole output
# goes to build/dev/bench/rapport.txt; the ROW lines are repeated at the end as the table.
# Usage: scripts/bench.sh [--quick]   (--quick: small fixtures, to check that all of them run)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
quick="${1:-}"
case "$quick" in
  --quick | "") ;;
  *) echo "Utilisation : scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac
bin="$here/build/dev/bench"
report="$bin/rapport.txt"

if [ -z "${BRINDEL_BENCH_INSIDE:-}" ]; then
  scripts/deps.sh nginx wrk stunnel4 xvfb strace libarchive-tools
  scripts/build.sh
  # The servers under test listen on loopback ports: as root, in a network namespace of
  # their own, so that nothing else on the machine competes for them.
  inside=(env BRINDEL_BENCH_INSIDE=1 "$0" $quick)
  status=0
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up; exec "$@"' bench "${inside[@]}" 2>&1 | tee "$report" || status=$?
  else
    "${inside[@]}" 2>&1 | tee "$report" || status=$?
  fi
  echo
  echo "== Tableau =="
  grep '^ROW ' "$report" || echo "aucune ligne ROW"
  exit "$status"
fi

failed=0
step() {
  echo "== $*"
  "$@" || { echo "!! $1 a échoué (code $?)"; failed=1; }
}
if [ -n "$quick" ]; then
  step "$bin/bench_content" --quick --rounds 3
  step "$bin/bench_dataserver" --rounds 3 --duration 1
  step "$bin/bench_tunnel" --rounds 3 --mib 16
  step "$bin/bench_manifest" --quick
  step "$bin/bench_gui" --quick
  step tests/page/run.sh bench/page/cpu.mjs 2 1
else
  step "$bin/bench_content" --rounds 5
  step "$bin/bench_dataserver" --rounds 5
  step "$bin/bench_tunnel" --rounds 5
  step "$bin/bench_manifest"
  step "$bin/bench_gui"
  step tests/page/run.sh bench/page/cpu.mjs
fi
exit "$failed"
