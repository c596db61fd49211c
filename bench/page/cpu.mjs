// Processor time that the launcher page costs while it waits on the Play button with its
// animations running, beside the same page once the game runs (en-jeu: everything stopped).
// Run: tests/page/run.sh bench/page/cpu.mjs [seconds per state, default 10]
import { lancerNavigateur, ouvrirPage } from '../../tests/page/browser.mjs';

const secondes = Number(process.argv[2] ?? 10);
if (!(secondes > 0)) throw new Error(`durée invalide : ${process.argv[2]}`);

const navigateur = await lancerNavigateur();
try {
  const { page } = await ouvrirPage(navigateur, { pont: true });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const systeme = await navigateur.newBrowserCDPSession();

  // Main-thread durations of the page (seconds) and the CPU time of the renderer and GPU
  // processes, where the compositor-driven animations are drawn.
  const releve = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    const { processInfo } = await systeme.send('SystemInfo.getProcessInfo');
    const cpu = (type) => processInfo.filter((p) => p.type === type).reduce((s, p) => s + p.cpuTime, 0);
    return { tache: m.TaskDuration, script: m.ScriptDuration, rendu: cpu('renderer'), gpu: cpu('GPU') + cpu('gpu') };
  };
  const mesurer = async () => {
    await page.waitForTimeout(1000); // the bar's and the track's transitions end first
    const animations = await page.evaluate(() => document.getAnimations().length);
    const a = await releve();
    await page.waitForTimeout(secondes * 1000);
    const b = await releve();
    return { animations, ...Object.fromEntries(Object.keys(a).map((k) => [k, (b[k] - a[k]) * 1000])) };
  };

  await page.evaluate(() => {
    ui.version('2026.10.29', true, '127.0.0.1:8443', 'Korvo 1.29 entre amis');
    ui.server(true, 'Serveur en ligne');
    ui.ready(12, 5321);
    ui.infos('Maintenance samedi de 14 h à 16 h.', [{ titre: 'Nouvelle zone', date: '28/10' }]);
  });
  const pret = await mesurer();
  await page.evaluate(() => ui.started());
  const enJeu = await mesurer();

  const ms = (v) => `${v.toFixed(1)} ms`.padStart(11);
  const part = (v) => `(${(v / (secondes * 10)).toFixed(2)} % d'un cœur)`;
  const lignes = [
    ['fil principal de la page (TaskDuration)', 'tache'],
    ['  dont script (ScriptDuration)', 'script'],
    ['processus de rendu, tous fils', 'rendu'],
    ['processus GPU (composition)', 'gpu'],
  ];
  console.log(`Temps processeur de la page sur ${secondes} s, Chromium sans affichage, 880 × 580`);
  console.log(`${''.padEnd(42)}${'prêt (animé)'.padStart(11)}  ${'en jeu'.padStart(11)}`);
  for (const [nom, cle] of lignes) {
    console.log(`${nom.padEnd(42)}${ms(pret[cle])}  ${ms(enJeu[cle])}   ${part(pret[cle])} → ${part(enJeu[cle])}`);
  }
  console.log(`animations en cours : ${pret.animations} à l'état prêt, ${enJeu.animations} en jeu`);
} finally {
  await navigateur.close();
}
