#!/usr/bin/env bash
# The Windows build and its tests under Wine:
#   1. the native tools (brindel-publish, brindel-server) and the development
#      PKI of the native build (build/dev, or BRINDEL_NATIVE_BUILD);
#   2. the MinGW-w64 libraries (scripts/windows-deps.sh, cached) and the cross build
#      (build/windows) with the native build's PKI embedded and the same BRINDEL_* settings;
#   3. checks of Brindel.exe's import table with objdump;
#   4. the Windows test programs under Wine: the platform layer, the executable's resources,
#      brindel-publish.exe (one publication at a time, changes made at once all kept),
#      the WebView2 host and its fallback, headless runs of Brindel.exe against brindel-server
#      on loopback, and its fallback window driven from outside, with screenshots of the
#      display in build/windows/artefacts.
# Exits non-zero on any failure.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
. scripts/lib.sh

jobs="${BRINDEL_JOBS:-4}"
native="${BRINDEL_NATIVE_BUILD:-$here/build/dev}"
cross="$here/build/windows"
triple=x86_64-w64-mingw32
failures=()

step() { printf '\n== %s ==\n' "$*"; }
fail() { printf 'ÉCHEC : %s\n' "$*" >&2; failures+=("$*"); }

step "Paquets"
scripts/deps.sh wine wine64 fonts-wine binutils-mingw-w64-x86-64 xvfb imagemagick

step "Outils natifs et PKI de développement ($native)"
brindel_ccache
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
# Building the native launcher is what makes its PKI when BRINDEL_EMBED_DIR is empty.
cmake --build "$native" -j "$jobs" --target Brindel brindel-publish brindel-server
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$native/CMakeCache.txt"; }
pki="$(cache_value BRINDEL_EMBED_DIR)"
[ -n "$pki" ] || pki="$native/pki"
for f in ca.crt public.pem server.crt private/server.key private/signing.key; do
  [ -f "$pki/$f" ] || { echo "PKI incomplète : $pki/$f absent" >&2; exit 1; }
done

step "Dépendances MinGW-w64"
deps="$(scripts/windows-deps.sh | tail -n1)"

step "Compilation croisée ($cross)"
settings=()
# Every setting, the tunnels' BRINDEL_<NOM>_HOST and BRINDEL_<NOM>_PORT included.
host_and_port_settings="$(sed -n 's/^\(BRINDEL_[A-Z0-9_]*_\(HOST\|PORT\)\):.*/\1/p' "$native/CMakeCache.txt")"
for v in BRINDEL_VERSION BRINDEL_SERVER_ADDRESS BRINDEL_SERVER_TITLE BRINDEL_SITE_URL $host_and_port_settings; do
  settings+=("-D$v=$(cache_value "$v")")
done
# Libraries found in an older prefix stay in CMake's cache: start afresh when it moved.
if [ -f "$cross/CMakeCache.txt" ] && ! grep -qxF "BRINDEL_MINGW_DEPS:UNINITIALIZED=$deps" "$cross/CMakeCache.txt" &&
   ! grep -qxF "BRINDEL_MINGW_DEPS:PATH=$deps" "$cross/CMakeCache.txt"; then
  rm -rf "$cross/CMakeCache.txt" "$cross/CMakeFiles"
fi
cmake --preset windows "${launcher[@]}" -DBRINDEL_MINGW_DEPS="$deps" -DBRINDEL_EMBED_DIR="$pki" \
  -DBRINDEL_TESTS=ON "${settings[@]}" >/dev/null
windows_tests=(platform_windows_test exe_windows_test webview2_windows_test headless_windows_test
               fallback_windows_test publish_windows_test)
# The sample client is built for Windows too: it is the game that the launcher starts.
cmake --build "$cross" -j "$jobs" --target Brindel sample-client "${windows_tests[@]}"
exe="$cross/launcher/Brindel.exe"

step "Table d'importation de Brindel.exe"
dump="$("$triple-objdump" -p "$exe")"
grep -q 'Subsystem.*(Windows GUI)' <<<"$dump" || fail "Brindel.exe n'est pas un programme fenêtré"
dlls="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)"
printf 'bibliothèques importées : %s\n' "$(tr '\n' ' ' <<<"$dlls")"
if grep -Eq '^(libstdc\+\+|libgcc|libwinpthread|zlib|libz|libcrypto|libssl|libcurl|libzip|libutf8proc)' <<<"$dlls"; then
  fail "Brindel.exe dépend d'une DLL qui devait être liée statiquement"
fi
# The table of functions bound at run time, read from the header itself.
table="$(sed -n 's/^BRINDEL_SYSTEM_FUNCTION(\([A-Za-z0-9]*\), *\([A-Za-z0-9]*\))$/\1 \2/p' launcher/platform/syscalls_windows.h)"
[ -n "$table" ] || fail "table des fonctions liées par nom introuvable"
imported="$(awk '/^(The Export Tables|PE File Base Relocations|The Function Table)/ {in_dll=0}
  /^[[:space:]]*DLL Name:/ {in_dll=1; next} in_dll && NF >= 3 && $1 ~ /^[0-9a-f]+$/ {print $3}' <<<"$dump")"
# kernel32 is mapped into every process before its first instruction, and the MinGW C runtime
# imports GetModuleHandleW itself: for kernel32 the rule binds our own code only (below).
bad=0
while read -r lib fn; do
  [ "$lib" = Kernel32 ] && continue
  if grep -qx "$fn" <<<"$imported"; then fail "$fn figure dans la table d'importation statique"; bad=1; fi
done <<<"$table"
for lib in shell32 user32 gdi32 comctl32 ole32; do
  if grep -qx "$lib.dll" <<<"$dlls"; then fail "$lib.dll est importée statiquement"; bad=1; fi
done
# No object of ours asks the loader for any function of the table, kernel32's included.
mapfile -t ours < <(find "$cross/launcher" -name 'libbrindel_*.a'; echo "$cross/launcher/CMakeFiles/Brindel.dir/main.cpp.obj")
refs="$("$triple-nm" -A "${ours[@]}" 2>/dev/null | sed -n 's/.* U __imp_\([A-Za-z0-9]*\)$/\1/p' | sort -u)"
while read -r lib fn; do
  if grep -qx "$fn" <<<"$refs"; then fail "le code du launcher importe $fn au lieu de le lier par nom"; bad=1; fi
done <<<"$table"
[ "$bad" = 1 ] || echo "$(wc -l <<<"$table") fonctions liées par nom : aucune importée (kernel32 : aucune par notre code)"

step "Wine"
export WINEPREFIX="${BRINDEL_WINEPREFIX:-${BRINDEL_CACHE:-$HOME/.cache/brindel}/wine}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
mkdir -p "$WINEPREFIX"
work="$(mktemp -d "${TMPDIR:-/tmp}/brindel-wine.XXXXXX")"
server_pid="" xvfb_pid="" shooter_pid=""
cleanup() {
  [ -z "$shooter_pid" ] || { kill "$shooter_pid" 2>/dev/null; wait "$shooter_pid" 2>/dev/null || true; }
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; }
  wineserver -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
# A screen of its own: without one, the console that Windows gives the game (a console
# program started through the shell) refuses every write under Wine.
wineserver -k 2>/dev/null || true
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb n'a pas démarré" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
wineboot -i >/dev/null 2>&1 || true
# Debian's Wine does not find the fonts of fonts-wine by itself: without Tahoma and Marlett the
# windows fall back to other faces and the caption buttons show letters.
cp -n /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
# No window manager runs on this display: Wine then draws the frames and captions itself, as
# Windows does, so the screenshots show the windows a player sees.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true

# Screenshots on request: a test program writes NAME.request into the artefacts folder, this
# loop answers with NAME.png, an X screenshot of the whole display, then removes the request.
shots="$cross/artefacts"
mkdir -p "$shots"
rm -f "$shots"/*.request "$shots"/*.png
(
  while :; do
    for request in "$shots"/*.request; do
      [ -e "$request" ] || continue
      import -window root "${request%.request}.png" 2>>"$work/import.log" || true
      rm -f "$request"
    done
    sleep 0.1
  done
) &
shooter_pid=$!

run_wine_test() {  # NAME [env assignments...]
  local name="$1"
  shift
  echo "-- $name"
  if ! env "$@" wine "$cross/tests/$name.exe" --gtest_color=no; then fail "$name"; fi
}
run_wine_test platform_windows_test
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v runuser >/dev/null; then
  # Wine keeps the read-only attribute as Unix permissions, which bind nothing for root: the
  # read-only cases run once more from an ordinary account, where skipping is a failure.
  echo "-- platform_windows_test, fichiers en lecture seule, compte nobody"
  user_dir="$work/nobody"
  mkdir -p "$user_dir/prefix"
  cp "$cross/tests/platform_windows_test.exe" "$user_dir/"
  chmod 755 "$work"
  chown -R "nobody:$(id -gn nobody)" "$user_dir"
  as_user=(runuser -u nobody -- env HOME="$user_dir" WINEPREFIX="$user_dir/prefix" WINEDEBUG=-all
           WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY="$DISPLAY")
  if ! "${as_user[@]}" BRINDEL_TEST_READONLY_BINDS=1 wine "$user_dir/platform_windows_test.exe" \
       --gtest_color=no --gtest_filter='*ReadOnly*'; then
    fail "platform_windows_test (compte nobody)"
  fi
  "${as_user[@]}" wineserver -k 2>/dev/null || true
fi
run_wine_test exe_windows_test
run_wine_test webview2_windows_test BRINDEL_WINE_SHOTS="$(winepath -w "$shots")"
run_wine_test publish_windows_test

step "Serveur local et client publié"
tools="$native/tools"
files_host="$(cache_value BRINDEL_FILES_HOST)" realm_host="$(cache_value BRINDEL_REALM_HOST)"
game_host="$(cache_value BRINDEL_GAME_HOST)" address="$(cache_value BRINDEL_SERVER_ADDRESS)"
"$tools/brindel-publish" sample-client --exe "$cross/tools/sample-client.exe" --out "$work/client-src" --files 400 >/dev/null
# A large file, for the patched update: version 2, published apart, changes a few of its blocks.
head -c 6291456 /dev/urandom >"$work/client-src/big.pak"
"$tools/brindel-publish" client --keys "$pki" --client "$work/client-src" --out "$work/www" \
  --version 1 --exe korvo.exe --archive >/dev/null
cp -a "$work/client-src" "$work/client-src-2"
for at in 1000000 3000000 5000000; do
  head -c 20000 /dev/urandom | dd of="$work/client-src-2/big.pak" bs=1 seek="$at" conv=notrunc status=none
done
"$tools/brindel-publish" client --keys "$pki" --client "$work/client-src-2" --out "$work/www-patch" \
  --version 2 --exe korvo.exe >/dev/null
# A newer launcher to offer: this build with its version text moved one step on (same length,
# so the executable stays whole), signed for the same server.
version="$(cache_value BRINDEL_VERSION)"
next="$(perl -e '$v = shift; for ($i = length($v) - 1; $i >= 0; $i--) { $c = substr($v, $i, 1);
  next if $c eq "."; if ($c ne "9") { substr($v, $i, 1) = $c + 1; print $v; exit } substr($v, $i, 1) = "0" }' "$version")"
mkdir -p "$work/launcher-next"
V="$version" N="$next" perl -0777 -pe 's/\Q$ENV{V}\E/$ENV{N}/g' "$exe" >"$work/launcher-next/Brindel.exe"
"$tools/brindel-publish" launcher --keys "$pki" --exe "$work/launcher-next/Brindel.exe" --version "$next" \
  --server "$address" --out "$work/www-launcher" >/dev/null

# The build's fixed ports may still be held by another run on this machine for a moment.
port_of() { printf '%s\n' "${1##*:}"; }
busy=""
for _ in $(seq 120); do
  busy=""
  for port in "$(port_of "$address")" $(sed -n 's/^BRINDEL_[A-Z0-9_]*_PORT:[A-Z]*=//p' "$native/CMakeCache.txt"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then busy="$busy $port"; fi
  done
  [ -z "$busy" ] && break
  sleep 1
done
[ -z "$busy" ] || echo "ports encore occupés :$busy" >&2
"$tools/brindel-server" --www "$work/www" --cert "$pki/server.crt" --key "$pki/private/server.key" \
  --listen "$address" --files-host "$files_host" --realm-host "$realm_host" --game-host "$game_host" \
  >"$work/server.log" 2>&1 &
server_pid=$!
if ! brindel_wait_ready "$work/server.log"; then
  fail "brindel-server n'a pas démarré sur $address"
else
  mkdir -p "$work/joueurs"
  run_wine_test headless_windows_test \
    BRINDEL_WINE_WWW="$(winepath -w "$work/www")" BRINDEL_WINE_WORK="$(winepath -w "$work/joueurs")" \
    BRINDEL_WINE_LAUNCHER_WWW="$(winepath -w "$work/www-launcher")" BRINDEL_WINE_NEXT_VERSION="$next" \
    BRINDEL_WINE_PATCH_WWW="$(winepath -w "$work/www-patch")"
  mkdir -p "$work/fenetres"
  run_wine_test fallback_windows_test \
    BRINDEL_WINE_WWW="$(winepath -w "$work/www")" BRINDEL_WINE_WORK="$(winepath -w "$work/fenetres")" \
    BRINDEL_WINE_SHOTS="$(winepath -w "$shots")"
  printf 'captures de la fenêtre : %s\n' "$(cd "$shots" && ls *.png 2>/dev/null | tr '\n' ' ')"
fi

step "Bilan"
if ((${#failures[@]})); then
  printf 'ÉCHEC : %s\n' "${failures[@]}"
  exit 1
fi
echo "Build Windows et tests sous Wine : tout est passé"
