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

# A real patch for bench_patch: the class archive of OpenJDK 17 (lib/modules, one large data
# file that point releases change in part, as game patches do) in the two versions that apt
# offers (the release's and the security update's), fetched once.
real_patch() {
  local dir="$bin/paquets" pkg=openjdk-17-jre-headless file=usr/lib/jvm/java-17-openjdk-amd64/lib/modules v deb
  mkdir -p "$dir"
  mapfile -t versions < <(apt-cache madison "$pkg" | awk '{print $3}' | sort -uV | tail -n 2)
  [ "${#versions[@]}" -eq 2 ] || return 1
  for v in "${versions[@]}"; do
    if [ ! -f "$dir/$v/$file" ]; then
      mkdir -p "$dir/$v"
      (cd "$dir/$v" && apt-get download -qq "$pkg=$v" 2>/dev/null) || return 1
      deb="$(ls "$dir/$v/${pkg}"_*.deb | head -n 1)"
      dpkg-deb -x "$deb" "$dir/$v" && rm -f "$deb" || return 1
    fi
  done
  printf '%s\n' "$dir/${versions[0]}/$file" "$dir/${versions[1]}/$file" \
    "lib/modules d'OpenJDK ${versions[0]%%-*} vers ${versions[1]%%-*}"
}

if [ -z "${BRINDEL_BENCH_INSIDE:-}" ]; then
  scripts/deps.sh nginx wrk stunnel4 xvfb strace libarchive-tools zsync
  scripts/build.sh
  if [ -z "$quick" ] && pair="$(real_patch)"; then
    mapfile -t p <<<"$pair"
    export BRINDEL_BENCH_PAIR_OLD="${p[0]}" BRINDEL_BENCH_PAIR_NEW="${p[1]}" BRINDEL_BENCH_PAIR_NAME="${p[2]}"
  elif [ -z "$quick" ]; then
    echo "pas de vrai correctif : apt ne propose pas deux versions d'openjdk-17-jre-headless" >&2
  fi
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
  step "$bin/bench_patch" --quick
  step tests/page/run.sh bench/page/cpu.mjs 2 1
else
  step "$bin/bench_content" --rounds 5
  step "$bin/bench_dataserver" --rounds 5
  step "$bin/bench_tunnel" --rounds 5
  step "$bin/bench_manifest"
  step "$bin/bench_gui"
  step "$bin/bench_patch"
  if [ -n "${BRINDEL_BENCH_PAIR_OLD:-}" ]; then
    step "$bin/bench_patch" --pair "$BRINDEL_BENCH_PAIR_OLD" "$BRINDEL_BENCH_PAIR_NEW" "$BRINDEL_BENCH_PAIR_NAME"
  fi
  step tests/page/run.sh bench/page/cpu.mjs
fi
exit "$failed"
