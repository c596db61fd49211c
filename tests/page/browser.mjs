// Starts Debian's chromium through playwright-core and opens the launcher page in it, as the
// launcher's 880 × 580 window would. Shared by the page tests and the page benchmark.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ici = path.dirname(fileURLToPath(import.meta.url));
export const racine = path.resolve(ici, '../..');
export const fichierPage = path.join(racine, 'launcher/ui/page/launcher.html');
export const urlPage = pathToFileURL(fichierPage).href;
export const LARGEUR = 880;
export const HAUTEUR = 580;
export const FONCTIONS_LIEES = ['quitter', 'inscription', 'jouer', 'pret', 'reessayer'];

// run.sh installs playwright-core outside the sources and names that folder; a developer who
// ran `npm ci` here gets the local copy.
function playwright() {
  const prefixe = process.env.BRINDEL_PAGE_MODULES;
  const require = createRequire(prefixe ? path.join(path.resolve(prefixe), 'index.js') : import.meta.url);
  return require('playwright-core');
}

export function cheminChromium() {
  const donne = process.env.BRINDEL_CHROMIUM;
  if (donne) {
    if (!fs.existsSync(donne)) throw new Error(`BRINDEL_CHROMIUM désigne ${donne}, qui n'existe pas`);
    return donne;
  }
  for (const dossier of (process.env.PATH || '').split(path.delimiter)) {
    for (const nom of ['chromium', 'chromium-browser']) {
      const p = path.join(dossier, nom);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
    }
  }
  throw new Error('chromium introuvable dans le PATH : installez le paquet Debian chromium (scripts/deps.sh) ou indiquez BRINDEL_CHROMIUM');
}

export async function lancerNavigateur() {
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return playwright().chromium.launch({
    executablePath: cheminChromium(),
    headless: true,
    chromiumSandbox: !root,
    args: [
      ...(root ? ['--no-sandbox'] : []),
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-gpu',
    ],
  });
}

// Stands in for the window's bindings: each records its name and how many arguments it got,
// and answers with a promise as the real bindings do.
const scriptPont = `
  window.__appels = [];
  for (const nom of ${JSON.stringify(FONCTIONS_LIEES)}) {
    window[nom] = function () { window.__appels.push({ nom, arguments: arguments.length }); return Promise.resolve(); };
  }`;

// A monotonic clock that only moves when the test says so.
const scriptHorloge = `
  (() => {
    let t = 1000;
    Object.defineProperty(performance, 'now', { value: () => t, configurable: true });
    window.__avancer = (ms) => { t += ms; };
  })();`;

// Opens the page in a fresh context. Returns the page with what it did: console errors,
// uncaught exceptions and every request it made.
export async function ouvrirPage(navigateur, { pont = false, horloge = false, mouvementReduit = false,
  hauteur = HAUTEUR } = {}) {
  const contexte = await navigateur.newContext({
    viewport: { width: LARGEUR, height: hauteur }, deviceScaleFactor: 1,
    reducedMotion: mouvementReduit ? 'reduce' : 'no-preference', locale: 'fr-FR',
  });
  if (pont) await contexte.addInitScript(scriptPont);
  if (horloge) await contexte.addInitScript(scriptHorloge);
  const page = await contexte.newPage();
  const journal = { erreurs: [], requetes: [], abouties: [], echecs: [] };
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') journal.erreurs.push(m.text()); });
  page.on('pageerror', (e) => journal.erreurs.push(String(e)));
  page.on('request', (r) => journal.requetes.push(r.url()));
  page.on('requestfinished', (r) => journal.abouties.push(r.url()));
  page.on('requestfailed', (r) => journal.echecs.push([r.url(), r.failure()?.errorText]));
  await page.goto(urlPage, { waitUntil: 'load' });
  return { page, contexte, journal, fermer: () => contexte.close() };
}
