#!/usr/bin/env bash
# The main job on an embedded local demo server: builds the tools, creates a demo server (its
# own CA, certificates and Ed25519 key), builds a launcher for it, publishes a sample client,
# starts brindel-server on loopback and runs Brindel headless against it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
. scripts/lib.sh
scripts/deps.sh
scripts/build.sh --target brindel-publish brindel-server sample-client

demo="${BRINDEL_DEMO_DIR:-$here/demo}"
tools="$here/build/dev/tools"
address="127.0.0.1:8443"
files=files.demo.brindel.test realm=realm.demo.brindel.test game=game.demo.brindel.test
mkdir -p "$demo"
rm -rf "$demo/www" "$demo/player" "$demo/client-src" "$demo/bin"

if [ ! -f "$demo/keys/ca.crt" ]; then
  "$tools/brindel-publish" init --out "$demo/keys" --files-host "$files" --realm-host "$realm" --game-host "$game"
fi

brindel_ccache
# A launcher for the demo server, of the given version, in build/<folder>.
build_launcher() {
  cmake -S . -B "build/$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DBRINDEL_TESTS=OFF -DBRINDEL_BENCH=OFF -DBRINDEL_EMBED_DIR="$demo/keys" -DBRINDEL_VERSION="$2" \
    -DBRINDEL_SERVER_ADDRESS="$address" -DBRINDEL_FILES_HOST="$files" \
    -DBRINDEL_REALM_HOST="$realm" -DBRINDEL_GAME_HOST="$game" >/dev/null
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

"$tools/brindel-server" --www "$demo/www" --cert "$demo/keys/server.crt" --key "$demo/keys/private/server.key" \
  --listen "$address" --files-host "$files" --realm-host "$realm" --game-host "$game" >"$demo/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
brindel_wait_ready "$demo/server.log"

echo "== Premier lancement : installation complète =="
"$demo/bin/Brindel" -headless -dir "$demo/player"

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
