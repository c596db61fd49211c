// Processor time that the launcher page costs at rest in Chromium: ready and waiting for Play,
// measured from 10 s after ui.ready (the player reading the page), in fresh pages one round
// after the other, held against a bound of 2 % of a core for the renderer and GPU processes
// together; beside it, the same page once the game runs (en-jeu: everything stopped), the
// floor. Screenshots at "ready" and 10 s later, and at "ready" with reduced motion, go to
// BRINDEL_ARTEFACTS (build/dev/artefacts/page), to be looked at.
// Run: tests/page/run.sh bench/page/cpu.mjs [seconds measured, default 10] [rounds, default 5]
import fs from 'node:fs';
import path from 'node:path';
import { lancerNavigateur, ouvrirPage } from '../../tests/page/browser.mjs';

const secondes = Number(process.argv[2] ?? 10);
const tours = Number(process.argv[3] ?? 5);
if (!(secondes > 0) || !(tours >= 1)) throw new Error(`durée ou tours invalides : ${process.argv.slice(2).join(' ')}`);
const REPOS = 10_000; // from ui.ready to the start of the measure
const LIMITE = 2; // % of a core
const captures = process.env.BRINDEL_ARTEFACTS ?? 'build/dev/artefacts/page';
fs.mkdirSync(captures, { recursive: true });

const mediane = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const charge = () => Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

const navigateur = await lancerNavigateur();
try {
  const systeme = await navigateur.newBrowserCDPSession();
  const pret = (page) => page.evaluate(() => {
    ui.version('2026.10.29', true, '127.0.0.1:8443', 'Korvo 1.29 entre amis');
    ui.server(true, 'Serveur en ligne');
    ui.ready(12, 5321);
    ui.infos('Maintenance samedi de 14 h à 16 h.', [{ titre: 'Nouvelle zone', date: '28/10' }]);
  });

  // Main-thread time of the page and the CPU time of the renderer and GPU processes (where the
  // compositor draws), in milliseconds, over `secondes`.
  const mesurer = async (page) => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const releve = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics');
      const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
      const { processInfo } = await systeme.send('SystemInfo.getProcessInfo');
      const cpu = (type) => processInfo.filter((p) => p.type === type).reduce((s, p) => s + p.cpuTime, 0);
      return { tache: m.TaskDuration, rendu: cpu('renderer'), gpu: cpu('GPU') + cpu('gpu') };
    };
    const animations = await page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);
    const a = await releve();
    await page.waitForTimeout(secondes * 1000);
    const b = await releve();
    return { animations, ...Object.fromEntries(Object.keys(a).map((k) => [k, (b[k] - a[k]) * 1000])) };
  };
  const part = (ms) => ms / (secondes * 10); // % of a core

  const debut = charge();
  const repos = [];
  for (let tour = 0; tour < tours; ++tour) {
    const { page } = await ouvrirPage(navigateur, { pont: true });
    await pret(page);
    if (tour === 0) await page.screenshot({ path: path.join(captures, 'repos-1-pret.png') });
    await page.waitForTimeout(REPOS);
    if (tour === 0) await page.screenshot({ path: path.join(captures, 'repos-2-pret-10s.png') });
    repos.push(await mesurer(page));
    await page.context().close();
  }
  const { page } = await ouvrirPage(navigateur, { pont: true });
  await pret(page);
  await page.evaluate(() => ui.started());
  await page.waitForTimeout(1000); // the bar's and the track's transitions end first
  const enJeu = await mesurer(page);
  await page.context().close();
  {
    const { page: reduit } = await ouvrirPage(navigateur, { pont: true, mouvementReduit: true });
    await pret(reduit);
    await reduit.screenshot({ path: path.join(captures, 'repos-3-pret-mouvement-reduit.png') });
    await reduit.context().close();
  }

  const total = repos.map((r) => part(r.rendu + r.gpu));
  console.log(`Temps processeur de la page au repos, Chromium sans affichage, 880 × 580 : de ${REPOS / 1000} à ` +
    `${REPOS / 1000 + secondes} s après « prêt », ${tours} tours`);
  const ligne = (nom, cle) => {
    const v = repos.map((r) => r[cle]);
    console.log(`${nom.padEnd(42)} méd ${mediane(v).toFixed(1).padStart(7)} ms (${part(mediane(v)).toFixed(2)} % d'un cœur)` +
      ` | en jeu ${enJeu[cle].toFixed(1).padStart(7)} ms`);
  };
  ligne('fil principal de la page (TaskDuration)', 'tache');
  ligne('processus de rendu, tous fils', 'rendu');
  ligne('processus GPU (composition)', 'gpu');
  console.log(`animations en cours : ${mediane(repos.map((r) => r.animations))} au repos, ${enJeu.animations} en jeu`);
  const med = mediane(total);
  console.log(`ROW page prête au repos, Chromium (rendu + GPU) | nous min ${Math.min(...total).toPrecision(4)} ` +
    `méd ${med.toPrecision(4)} % d'un cœur | limite (de 10 à ${10 + secondes} s après « prêt ») ≤ ${LIMITE} % d'un cœur | ` +
    `${med <= LIMITE ? 'OK' : 'MANQUÉ'} | charge ${debut.toFixed(2)} -> ${charge().toFixed(2)} | ${tours} tours`);
  console.log(`captures dans ${captures}`);
} finally {
  await navigateur.close();
}
