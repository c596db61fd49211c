#!/usr/bin/env bash
# The main job on an embedded local demo server: builds the tools, creates a demo server (its
# own CA, certificates and Ed25519 key), builds a launcher for it, publishes a sample client
# with an announcement and two news items, and starts brindel-server on loopback. The first
# launch is the real window: on a display it opens and waits for the player; without one it
# runs on a virtual display (Xvfb) and the demo photographs it while it installs, once ready
# and during the game, into demo/captures/. The repair and the self-update then run -headless.
# BRINDEL_DEMO_CAPTURES=1 takes the photographs even when a display is there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
. scripts/lib.sh
scripts/deps.sh
scripts/build.sh --target brindel-publish brindel-server sample-client

demo="${BRINDEL_DEMO_DIR:-$here/demo}"
tools="$here/build/dev/tools"
address="127.0.0.1:8443" behind="127.0.0.1:8444"
files=files.demo.brindel.test realm=realm.demo.brindel.test game=game.demo.brindel.test
title="Korvo 1.29 entre amis"
mkdir -p "$demo"
rm -rf "$demo/www" "$demo/www.publications" "$demo/player" "$demo/client-src" "$demo/bin" "$demo/captures"

if [ ! -f "$demo/keys/ca.crt" ]; then
  "$tools/brindel-publish" init --out "$demo/keys" --files-host "$files" --realm-host "$realm" --game-host "$game"
fi

brindel_ccache
# A launcher for the demo server, of the given version, in build/<folder>.
build_launcher() {
  cmake -S . -B "build/$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DBRINDEL_TESTS=OFF -DBRINDEL_BENCH=OFF -DBRINDEL_EMBED_DIR="$demo/keys" -DBRINDEL_VERSION="$2" \
    -DBRINDEL_SERVER_ADDRESS="$address" -DBRINDEL_FILES_HOST="$files" \
    -DBRINDEL_REALM_HOST="$realm" -DBRINDEL_GAME_HOST="$game" -DBRINDEL_SERVER_TITLE="$title" >/dev/null
  cmake --build "build/$1" -j "${BRINDEL_JOBS:-$(nproc)}" --target Brindel
}
echo "== Construction des launchers 2026.10.29 et 2026.10.30 pour le serveur de démonstration =="
build_launcher demo 2026.10.29
build_launcher demo-next 2026.10.30
# The player's copy, which the update will replace.
mkdir -p "$demo/bin"
cp build/demo/launcher/Brindel "$demo/bin/Brindel"

echo "== Publication d'un client d'exemple (400 fichiers de données, avec archive) =="
"$tools/brindel-publish" sample-client --exe "$tools/sample-client" --out "$demo/client-src" --files 400
"$tools/brindel-publish" client --keys "$demo/keys" --client "$demo/client-src" --out "$demo/www" \
  --version 1 --exe korvo --archive
echo "== Annonce et nouveautés du serveur =="
# Short enough for the page to show them whole.
"$tools/brindel-publish" news announce --out "$demo/www" --text "Bienvenue sur le serveur de démonstration !"
"$tools/brindel-publish" news add --out "$demo/www" --title "Ouverture du serveur" --date 2026-10-28
"$tools/brindel-publish" news add --out "$demo/www" --title "Nouvelle zone : les Marais" --date 2026-10-29

# brindel-server answers behind a relay on the launcher's address. For the first launch the
# relay lets the server's bytes through at 1 Mo/s, so that the installation (a 3 Mo archive)
# stays on screen for a few seconds; afterwards at full speed. Perl's own modules only.
relay() {  # RATE (bytes per second from the server, 0: no limit)
  perl -e '
    use strict; use IO::Socket::INET; use IO::Select;
    my ($listen, $target, $rate) = @ARGV;
    my $l = IO::Socket::INET->new(LocalAddr => $listen, Listen => 64, ReuseAddr => 1) or die "relais $listen : $!\n";
    $SIG{CHLD} = "IGNORE";
    while (1) {
      my $c = $l->accept or next;
      if (fork) { close $c; next }
      close $l;
      my $s = IO::Socket::INET->new(PeerAddr => $target) or exit 1;
      my $sel = IO::Select->new($c, $s);
      while (1) {
        for my $from ($sel->can_read) {
          my $to = $from == $c ? $s : $c;
          my $n = sysread($from, my $buf, 16384);
          exit 0 unless $n;
          my $done = 0;
          while ($done < $n) { my $w = syswrite($to, $buf, $n - $done, $done) or exit 0; $done += $w }
          select(undef, undef, undef, $n / $rate) if $rate > 0 && $from == $s;
        }
      }
    }' "$address" "$behind" "$1" &
  relay_pid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/${address%:*}/${address##*:}") 2>/dev/null && return 0; sleep 0.05; done
  echo "ECHEC : le relais vers le serveur ne s'ouvre pas sur $address" >&2
  return 1
}
"$tools/brindel-server" --www "$demo/www" --cert "$demo/keys/server.crt" --key "$demo/keys/private/server.key" \
  --listen "$behind" --files-host "$files" --realm-host "$realm" --game-host "$game" >"$demo/server.log" 2>&1 &
server=$!
relay_pid=""
xvfb=""
cleanup() {
  for p in $relay_pid $server $xvfb; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
brindel_wait_ready "$demo/server.log"
relay 1000000

# Whether a window can open here: a Wayland session, or an X display that answers.
has_display() {
  [ -n "${WAYLAND_DISPLAY:-}" ] || { [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; }
}

# The first launch in the window on a virtual display, photographed at each step.
captured_first_launch() {
  local n display shots="$demo/captures" log="$demo/player/launcher.log" id=""
  for n in $(seq 90 7 999); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$demo/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  export DISPLAY=":$n"
  mkdir -p "$shots"
  "$demo/bin/Brindel" -dir "$demo/player" &
  local brindel=$!
  for _ in $(seq 200); do
    id="$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1 || true)"
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "ECHEC : la fenêtre du launcher ne s'est pas ouverte" >&2; return 1; }
  shot() { import -window "$id" "$shots/$1.png"; }
  # The mean colour of a 16 × 16 square of a capture, "r g b".
  colour() { convert "$1" -crop "16x16+$(($2 - 8))+$(($3 - 8))" -scale '1x1!' \
    -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:; }
  green() { local r g b; read -r r g b < <(colour "$@"); [ "$g" -gt $((r + 20)) ] && [ "$g" -gt $((b + 20)) ]; }
  gold() { local r g b; read -r r g b < <(colour "$@"); [ "$r" -gt 200 ] && [ "$g" -gt 140 ] && [ "$b" -lt 120 ]; }

  # Until the window shows it: the first step done and the bar filling (installing), then the
  # fourth step done and JOUER lit (ready). Points of the 880 × 580 window.
  installing() { green "$1" 476 146 && gold "$1" 445 275 && ! green "$1" 780 146; }
  ready() { green "$1" 780 146 && gold "$1" 635 507; }
  until_seen() {  # NAME TEST
    for _ in $(seq 150); do
      shot "$1"
      "$2" "$shots/$1.png" && return 0
      sleep 0.1
    done
    echo "ECHEC : la fenêtre n'a pas montré l'état $1 ($log, $shots/$1.png)" >&2
    return 1
  }
  until_seen 1-installation installing
  until_seen 2-pret ready
  sleep 1  # the announcement and the news come with the ready state
  shot 2-pret
  # In game: the sample client stays open while its hold file exists.
  local sample="$demo/player/client/data/sample"
  touch "$sample/hold.txt"
  xdotool windowfocus --sync "$id" key Return
  for _ in $(seq 150); do [ -e "$sample/running.txt" ] && break; sleep 0.1; done
  sleep 1
  shot 3-en-jeu
  rm -f "$sample/hold.txt"
  wait "$brindel" || { echo "ECHEC : le launcher a fini en erreur ($log)" >&2; return 1; }
  kill "$xvfb" 2>/dev/null || true
  xvfb=""
  echo "Captures de la fenêtre :"
  for f in 1-installation 2-pret 3-en-jeu; do echo "  $shots/$f.png"; done
}

echo "== Premier lancement, dans la fenêtre du launcher : installation complète =="
if has_display && [ "${BRINDEL_DEMO_CAPTURES:-0}" != 1 ]; then
  echo "La fenêtre s'ouvre : quand tout est prêt, cliquez sur JOUER (la démonstration reprend à la fin du jeu),"
  echo "ou fermez-la."
  "$demo/bin/Brindel" -dir "$demo/player" || true
else
  echo "Pas d'affichage : le launcher s'ouvre sur un affichage virtuel (Xvfb) et la démonstration le photographie."
  captured_first_launch
fi
kill "$relay_pid" 2>/dev/null || true
wait "$relay_pid" 2>/dev/null || true
relay 0
echo "Journal du premier lancement ($demo/player/launcher.log) :"
cat "$demo/player/launcher.log"

echo "== Trois fichiers abîmés, puis un nouveau lancement : réparation =="
for f in "$demo"/player/client/data/extra/00001.bin "$demo"/player/client/data/extra/00002.bin \
         "$demo"/player/client/data/lang/versions_fr.txt; do
  [ -f "$f" ] && printf 'abîmé' >"$f"
done
"$demo/bin/Brindel" -headless -dir "$demo/player"

echo "== Publication du launcher 2026.10.30, puis un lancement : il se met à jour et la nouvelle version termine =="
"$tools/brindel-publish" launcher --keys "$demo/keys" --exe build/demo-next/launcher/Brindel --version 2026.10.30 \
  --server "$address" --out "$demo/www"
"$demo/bin/Brindel" -headless -dir "$demo/player"
