#!/usr/bin/env bash
# Runs the launcher page's browser tests in Debian's chromium; with arguments, runs that node
# program instead (the page benchmark: tests/page/run.sh bench/page/cpu.mjs).
# playwright-core comes from the lock file, installed by `npm ci` into a folder outside the
# sources (BRINDEL_PAGE_MODULES, by default build/dev/tests/page/npm) when it is missing or
# older than the lock file. Screenshots go to BRINDEL_ARTEFACTS (build/dev/artefacts/page).
# The page test compares the page with the launcher's texts in BRINDEL_PROGRESS_TEXTS.
set -euo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"
racine="$(cd "$ici/../.." && pwd)"

echec() { echo "ECHEC : $*" >&2; exit 1; }
command -v node >/dev/null || echec "node est introuvable : les tests de la page ne peuvent pas tourner"
command -v npm >/dev/null || echec "npm est introuvable : les tests de la page ne peuvent pas tourner"
chromium="${BRINDEL_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}"
[ -n "$chromium" ] && [ -x "$chromium" ] ||
  echec "chromium est introuvable : installez le paquet Debian chromium (scripts/deps.sh) ou indiquez BRINDEL_CHROMIUM"
export BRINDEL_CHROMIUM="$chromium"

modules="${BRINDEL_PAGE_MODULES:-$racine/build/dev/tests/page/npm}"
if [ ! -f "$modules/node_modules/playwright-core/package.json" ] ||
   ! cmp -s "$ici/package-lock.json" "$modules/package-lock.json"; then
  mkdir -p "$modules"
  cp "$ici/package.json" "$ici/package-lock.json" "$modules/"
  npm ci --prefix "$modules" --no-audit --no-fund --ignore-scripts --loglevel=error ||
    echec "npm ci a échoué dans $modules"
fi
export BRINDEL_PAGE_MODULES="$modules"
export BRINDEL_ARTEFACTS="${BRINDEL_ARTEFACTS:-$racine/build/dev/artefacts/page}"
# The launcher's detail texts (base/progress.h), written by the build.
export BRINDEL_PROGRESS_TEXTS="${BRINDEL_PROGRESS_TEXTS:-$racine/build/dev/tests/page/progress-texts.json}"
[ -f "$BRINDEL_PROGRESS_TEXTS" ] || echec "$BRINDEL_PROGRESS_TEXTS absent : construire d'abord (scripts/build.sh)"

cd "$racine"
if (($#)); then
  exec node "$@"
fi
exec node --test --test-concurrency=1 "$ici"/*.test.mjs
