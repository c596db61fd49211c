# What the scripts share; sourced, never run. Expects `here` (the repository root).

# ccache kept outside the clone; sets `launcher`, the CMake arguments that use it.
brindel_ccache() {
  export CCACHE_DIR="${CCACHE_DIR:-${BRINDEL_CACHE:-$HOME/.cache/brindel}/ccache}" CCACHE_BASEDIR="$here"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
}

# Waits up to 10 s for brindel-server's "prêt sur" line in its log; prints the log and
# fails when it does not come.
brindel_wait_ready() {  # LOG
  for _ in $(seq 100); do
    grep -q "prêt sur" "$1" && return 0
    sleep 0.1
  done
  cat "$1" >&2
  return 1
}
