#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each one for SECONDS (5 by default),
# two at a time, from its seed corpus fuzz/corpus/<target>/ with its dictionary. New inputs
# go to build/fuzz/corpus/<target>/ (kept between runs), crashes to build/fuzz/crashes/.
# The data server's target listens on 127.0.0.1: scripts/test.sh runs this in a private
# network namespace.
# Usage: scripts/fuzz.sh [SECONDS [TARGET...]]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
. scripts/lib.sh
brindel_ccache
seconds="${1:-5}"
shift || true
all=(archive_fuzz dataserver_fuzz descriptions_fuzz manifest_fuzz paths_fuzz rfc3339_fuzz state_fuzz strict_json_fuzz)
targets=("${@:-${all[@]}}")
declare -A dict=([archive_fuzz]=zip [dataserver_fuzz]=http [descriptions_fuzz]=json [manifest_fuzz]=json
                 [paths_fuzz]=paths [rfc3339_fuzz]=rfc3339 [state_fuzz]=state [strict_json_fuzz]=json)

cmake --preset fuzz "${launcher[@]}" >/dev/null
cmake --build build/fuzz -j "${BRINDEL_JOBS:-$(nproc)}" --target "${targets[@]}"

out=build/fuzz/runs
mkdir -p "$out" build/fuzz/crashes
run() {  # TARGET
  local t="$1"
  mkdir -p "build/fuzz/corpus/$t"
  # An undefined behaviour stops the run like a crash; leaks are reported at the end.
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/fuzz/$t" "build/fuzz/corpus/$t" "fuzz/corpus/$t" -dict="fuzz/dict/${dict[$t]}.dict" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/crashes/$t-" >"$out/$t.log" 2>&1
}
failed=()
pids=()
names=()
wait_one() {
  local i=0
  if ! wait "${pids[0]}"; then failed+=("${names[0]}"); fi
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
}
for t in "${targets[@]}"; do
  ((${#pids[@]} < 2)) || wait_one
  run "$t" &
  pids+=($!)
  names+=("$t")
done
while ((${#pids[@]})); do wait_one; done

for t in "${targets[@]}"; do
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$' || echo 0)"
  echo "fuzz $t : ${runs:-0} entrées en ${seconds} s"
done
if ((${#failed[@]})); then
  for t in "${failed[@]}"; do
    echo "ÉCHEC fuzz $t (journal : $out/$t.log) :" >&2
    grep -v '^#' "$out/$t.log" | tail -40 >&2
  done
  exit 1
fi
