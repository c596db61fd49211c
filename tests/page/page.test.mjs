// The launcher page in Chromium at the window's size: what each ui.* call leaves on screen, the
// keys, the bound functions, the network lock-down, the stopped animations, and a screenshot of
// every state.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { lancerNavigateur, ouvrirPage, racine, urlPage, LARGEUR, HAUTEUR } from './browser.mjs';

const INSECABLE = '\u00a0';
const GROUPE = '\u202f'; // the French locale groups thousands with a narrow no-break space

// The launcher's detail texts and the page's step rules as it declares them (base/progress.h,
// written by the build): the page must read the launcher's own texts with the same rules.
const DECLARES = JSON.parse(fs.readFileSync(process.env.BRINDEL_PROGRESS_TEXTS, 'utf8'));
// The text named `nom`, its "{}" filled in order with `valeurs`.
const textesEssayes = new Set();
function detailDuLauncher(nom, ...valeurs) {
  textesEssayes.add(nom);
  const t = DECLARES.textes[nom];
  assert.ok(t, `texte ${nom} absent des textes du launcher`);
  const morceaux = t.format.split('{}');
  assert.equal(morceaux.length - 1, valeurs.length, `${nom} : ${t.format}`);
  return morceaux.reduce((texte, m, i) => texte + String(valeurs[i - 1]) + m);
}

let navigateur;
before(async () => { navigateur = await lancerNavigateur(); });
after(async () => { await navigateur?.close(); });

async function avecPage(options, corps) {
  const p = await ouvrirPage(navigateur, options);
  try { return await corps(p.page, p.journal); } finally { await p.fermer(); }
}

// What the player sees, read in one go.
function lire(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const affiche = (el) => el.checkVisibility();
    return {
      etapes: [...document.querySelectorAll('#frise > .etape')].map((e) => e.className),
      frise: $('barre-frise').style.width,
      statut: $('statut').textContent,
      detail: $('detail').textContent,
      jauge: $('jauge').className,
      remplissage: $('remplissage').style.width,
      pct: $('pct').textContent,
      volume: $('volume').textContent,
      debit: $('debit').textContent,
      pastille: $('pastille').className,
      serveur: $('serveur').textContent,
      aide: $('aide').textContent,
      infoFichiers: $('info-fichiers').textContent,
      infoServeur: $('info-serveur').textContent,
      corps: document.body.className,
      jouer: { desactive: $('jouer').disabled, classe: $('jouer').className, texte: $('jouer').textContent },
      reessayer: { desactive: $('reessayer').disabled, visible: affiche($('reessayer')) },
      alerte: { visible: affiche($('alerte')), texte: $('alerte-texte').textContent },
      jaugeVisible: affiche($('jauge')),
      chiffresVisibles: affiche($('volume')),
      focus: document.activeElement?.id || '',
      pretAJouer,
      echantillons: echantillons.length,
    };
  });
}

const appels = (page) => page.evaluate(() => window.__appels.map((a) => a.nom));

const pret = (page) => page.evaluate(() => {
  ui.version('2026.10.29', true, '127.0.0.1:8443', 'Korvo 1.29 entre amis');
  ui.server(true, 'Serveur en ligne');
  ui.ready(12, 5321);
});

const NOUVELLES = [
  { titre: 'Nouvelle zone : les Marais de Brumenoire', date: '28/10/2026' },
  { titre: 'Correctif des quêtes de Sombrival et du donjon des Profondeurs', date: '21/10/2026' },
  { titre: "Événement d'Halloween : citrouilles et récompenses", date: '15/10/2026' },
  { titre: 'Ouverture du serveur pour la classe', date: '01/09/2026' },
];
const ANNONCE = 'Maintenance samedi de 14 h à 16 h : le serveur sera coupé. Pensez à finir vos quêtes avant !';

// Every state the window can show, as the bridge would bring it there.
const ETATS = {
  chargement: async () => {},
  telechargement: (page) => page.evaluate(() => {
    ui.version('2026.10.29', true, '127.0.0.1:8443', 'Korvo 1.29 entre amis');
    ui.progress(0, 'Téléchargement du manifeste…', 0, 0);
    ui.progress(10, 'Vérification des fichiers… 500/5321', 110e6, 1100e6);
    ui.progress(36, 'Téléchargement 118/340 : data/maps/kalimdor/tanaris_desert_ruins_03.blp', 396e6, 1100e6);
    window.__avancer(2000);
    ui.progress(37.5, 'Téléchargement 120/340 : data/maps/kalimdor/tanaris_desert_ruins_04.blp', 412e6, 1100e6);
  }),
  pret: async (page) => {
    await pret(page);
    await page.evaluate(([a, n]) => ui.infos(a, n), [ANNONCE, NOUVELLES]);
  },
  echec: (page) => page.evaluate(() => {
    ui.version('2026.10.29', true, '127.0.0.1:8443', 'Korvo 1.29 entre amis');
    ui.progress(0, 'Téléchargement du manifeste…', 0, 0);
    ui.server(false, 'Serveur injoignable ou fichiers refusés');
    ui.fail('manifeste : connexion à 127.0.0.1:8443 impossible : la connexion a été refusée par le serveur distant, '
      + 'vérifiez que le serveur est démarré et que votre pare-feu laisse passer le launcher');
  }),
  'en-jeu': async (page) => {
    await ETATS.pret(page);
    await page.evaluate(() => ui.started());
  },
};

describe('page du launcher', () => {
  test('remplit la fenêtre sans barre de défilement ni texte coupé, dans chaque état', async () => {
    const dossier = process.env.BRINDEL_ARTEFACTS || path.join(racine, 'build/dev/artefacts/page');
    fs.mkdirSync(dossier, { recursive: true });
    for (const [nom, preparer] of Object.entries(ETATS)) {
      await avecPage({ pont: true, horloge: true }, async (page, journal) => {
        await preparer(page);
        await page.waitForTimeout(400); // let the bar and the track reach their width
        await page.screenshot({ path: path.join(dossier, `${nom}.png`) });
        const mesure = await page.evaluate((nom) => {
          // The laid-out text against the content box: scrollWidth rounds away the pixel that
          // makes an ellipsis appear.
          const tient = (el) => {
            const s = getComputedStyle(el), b = el.getBoundingClientRect();
            const r = document.createRange(); r.selectNodeContents(el);
            const t = r.getBoundingClientRect();
            const largeur = b.width - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
            const hauteur = b.height - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom) - parseFloat(s.borderTopWidth) - parseFloat(s.borderBottomWidth);
            return t.width <= largeur + 0.01 && (s.webkitLineClamp === 'none' || t.height <= hauteur + 0.5);
          };
          const debordements = [];
          for (const el of [document.documentElement, document.body, ...document.querySelectorAll('.panneau, #cadre')]) {
            if (el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth) {
              debordements.push(`${el.id || el.tagName} ${el.scrollWidth}×${el.scrollHeight} > ${el.clientWidth}×${el.clientHeight}`);
            }
          }
          // Texts that must show whole. A file path in the detail line, the news and a long
          // announcement or error are cut on purpose.
          const coupes = [...document.querySelectorAll(
            '#nom-serveur, #serveur, #statut, #volume, #debit, #aide, #version, #info-fichiers, #info-serveur, #quitter, #inscription, .libelle, .faits dt, .faits dd'
            + (nom === 'telechargement' ? '' : ', #detail'))]
            .filter((el) => el.offsetParent && !tient(el))
            .map((el) => `${el.id || el.className}: ${el.textContent}`);
          const cadre = document.getElementById('cadre').getBoundingClientRect();
          const gauche = document.getElementById('panneau-gauche').getBoundingClientRect();
          const bouton = document.getElementById('inscription').getBoundingClientRect();
          return { debordements, coupes, cadre: [cadre.x, cadre.y, cadre.width, cadre.height],
            boutonDansPanneau: bouton.height === 0 || (bouton.top >= gauche.top && bouton.bottom <= gauche.bottom - 4) };
        }, nom);
        assert.deepEqual(mesure.debordements, [], nom);
        assert.deepEqual(mesure.coupes, [], nom);
        assert.deepEqual(mesure.cadre, [12, 12, LARGEUR - 24, HAUTEUR - 24], nom);
        assert.ok(mesure.boutonDansPanneau, `${nom} : bouton du site hors du panneau`);
        assert.deepEqual(journal.erreurs, [], nom);
      });
    }
  });

  test('la page lit les débuts de texte que déclare le launcher, avec les mêmes règles', async () => {
    await avecPage({}, async (page) => {
      const regles = await page.evaluate(() => ETAPES_DU_DETAIL.map((r) => ({ debut: r.debut, chiffre: r.chiffre, etape: r.etape })));
      assert.deepEqual(regles, DECLARES.etapes);
    });
  });

  test('ui.progress lit l’étape et la ligne d’état dans le texte du pipeline', async () => {
    const a = 'etape', c = 'etape encours', f = 'etape fait';
    const initial = 'Vérification des fichiers du jeu…';
    const d = detailDuLauncher;
    const cas = [
      // detail, done, total, steps, status line, track width (finished segments), volume
      [d('recherche'), 0, 0, [c, a, a, a], initial, 0, INSECABLE],
      [d('miseAJour', '2026.11.02'), 0, 7_400_000, [c, a, a, a], initial, 0, '7,4 Mo au total'],
      [d('manifeste'), 0, 0, [c, a, a, a], 'Vérification de la version du jeu…', 0, INSECABLE],
      [d('verification', 500, 1200), 2e8, 1_234_500_000, [f, c, a, a], initial, 1, `1${GROUPE}234,5 Mo au total`],
      [d('rienATelecharger', 1200), 1e9, 1e9, [c, a, a, a], initial, 0, `1${GROUPE}000 Mo au total`],
      [d('archive', 3, 120), 3_145_728, 125_829_120, [c, a, a, a], initial, 0, '125,8 Mo au total'],
      [d('installation'), 5e7, 9e7, [c, a, a, a], initial, 0, '90 Mo au total'],
      [d('depuisArchive', 1200, 1200), 1e9, 1e9, [c, a, a, a], initial, 0, `1${GROUPE}000 Mo au total`],
      [d('telechargement', 3, 40, 'data/x.bin'), 2e6, 8e6, [f, c, a, a], 'Téléchargement des fichiers du jeu…', 1, '2 Mo sur 8 Mo'],
      [d('telecharges', 40, 0, 40), 8e6, 8e6, [c, a, a, a], initial, 0, '8 Mo au total'],
      ['Téléchargement des données', 2e6, 8e6, [c, a, a, a], initial, 0, '8 Mo au total'],
      [d('configuration'), 0, 0, [f, f, c, a], 'Ouverture de la connexion chiffrée…', 2, INSECABLE],
      [d('tunnels'), 0, 0, [f, f, c, a], 'Ouverture de la connexion chiffrée…', 2, INSECABLE],
    ];
    assert.deepEqual([...textesEssayes].sort(), Object.keys(DECLARES.textes).sort(), 'un texte du launcher sans son cas ici');
    await avecPage({}, async (page) => {
      for (const [detail, fait, total, etapes, statut, segments, volume] of cas) {
        await page.reload();
        await page.evaluate(([d, x, t]) => ui.progress(t ? x * 100 / t : 0, d, x, t), [detail, fait, total]);
        const e = await lire(page);
        assert.equal(e.detail, detail);
        assert.deepEqual(e.etapes, etapes, detail);
        assert.equal(e.statut, statut, detail);
        assert.ok(Math.abs(parseFloat(e.frise) - segments / 3 * 76) < 0.01, `${detail} : ${e.frise}`);
        assert.equal(e.volume, volume, detail);
        assert.equal(e.debit, '', detail);
      }
    });
  });

  test('le pourcentage manquant, invalide ou hors bornes est ramené entre 0 et 100', async () => {
    const cas = [
      [Number.NaN, '0%', ''], [undefined, '0%', ''], ['50', '0%', ''], [0, '0%', ''], [-5, '0%', ''],
      [42.7, '42.7%', '42 %'], [99.99, '99.99%', '99 %'], [100, '100%', '100 %'], [250, '100%', '100 %'],
    ];
    await avecPage({}, async (page) => {
      for (const [p, largeur, texte] of cas) {
        // NaN and undefined do not survive the trip as arguments: build the call in the page.
        const e = await page.evaluate((src) => { (0, eval)(src);
          return { w: document.getElementById('remplissage').style.width, t: document.getElementById('pct').textContent };
        },
          `ui.progress(${p === undefined ? '' : typeof p === 'string' ? JSON.stringify(p) : String(p)})`);
        assert.deepEqual(e, { w: largeur, t: texte }, String(p));
      }
      assert.equal((await lire(page)).detail, INSECABLE, 'un appel sans détail laisse la ligne de détail');
    });
  });

  test('débit lissé et temps restant, avec une horloge contrôlée', async () => {
    await avecPage({ horloge: true }, async (page) => {
      const envoyer = (ms, fait) => page.evaluate(([ms, fait]) => {
        window.__avancer(ms);
        ui.progress(fait / 1e6, `Téléchargement 1/9 : f`, fait, 100e6);
        return [document.getElementById('volume').textContent, document.getElementById('debit').textContent];
      }, [ms, fait]);
      assert.deepEqual(await envoyer(0, 1e6), ['1 Mo sur 100 Mo', '']);
      assert.deepEqual(await envoyer(400, 2e6), ['2 Mo sur 100 Mo', ''], '400 ms d’échantillons : pas encore de débit');
      assert.deepEqual(await envoyer(600, 4e6), ['4 Mo sur 100 Mo', "3 Mo/s · reste moins d'une minute"]);
      // 5 s later only two samples remain, however far apart.
      assert.deepEqual(await envoyer(5000, 5e6), ['5 Mo sur 100 Mo', '0,2 Mo/s · reste ~8 min']);
      // A third sample pushes out the one older than 4 s.
      assert.deepEqual(await envoyer(1000, 9e6), ['9 Mo sur 100 Mo', "4 Mo/s · reste moins d'une minute"]);
      // Nothing left: the throughput without a remaining time.
      assert.deepEqual(await envoyer(1000, 100e6), ['100 Mo sur 100 Mo', '47,5 Mo/s']);
      // A retry starts the samples afresh.
      await page.evaluate(() => ui.restart());
      assert.equal((await lire(page)).echantillons, 0);
      assert.deepEqual(await envoyer(10_000, 10e6), ['10 Mo sur 100 Mo', '']);
      // Figures stay as they were when no total comes.
      await page.evaluate(() => ui.progress(10, 'Téléchargement 2/9 : g', 0, 0));
      assert.deepEqual(await page.evaluate(() => ['volume', 'debit'].map((id) => document.getElementById(id).textContent)),
        ['10 Mo sur 100 Mo', '']);

      const durees = [[59, "reste moins d'une minute"], [0.5, "reste moins d'une minute"], [60, 'reste ~1 min'],
        [61, 'reste ~2 min'], [3600, 'reste ~60 min'], [0, ''], [-3, ''], [Infinity, ''], [NaN, '']];
      for (const [s, attendu] of durees) {
        assert.equal(await page.evaluate((src) => (0, eval)(`duree(${src})`), String(s)), attendu, String(s));
      }
    });
  });

  test('ui.ready, ui.fail, Réessayer et ui.started laissent chacun leur état', async () => {
    await avecPage({ pont: true }, async (page) => {
      await page.evaluate(() => ui.progress(20, 'Vérification des fichiers… 500/5321', 2e8, 1e9));
      await page.evaluate(() => ui.fail('manifeste : signature refusée'));
      let e = await lire(page);
      assert.deepEqual(e.etapes, ['etape fait', 'etape erreur', 'etape', 'etape']);
      assert.equal(parseFloat(e.frise).toFixed(2), '25.33');
      assert.equal(e.corps, 'erreur');
      assert.equal(e.jauge, 'jauge cassee');
      assert.deepEqual([e.jaugeVisible, e.chiffresVisibles], [false, false]);
      assert.deepEqual(e.alerte, { visible: true, texte: 'manifeste : signature refusée' });
      assert.deepEqual([e.statut, e.detail], ['La préparation a échoué', INSECABLE]);
      assert.equal(e.infoFichiers, 'vérification interrompue');
      assert.equal(e.aide, 'Vérifiez votre connexion, puis réessayez.');
      assert.deepEqual(e.jouer, { desactive: true, classe: '', texte: 'JOUER' });
      assert.deepEqual(e.reessayer, { desactive: false, visible: true });
      assert.equal(e.focus, 'reessayer');
      assert.equal(e.pretAJouer, false);

      await page.click('#reessayer');
      e = await lire(page);
      assert.deepEqual(await appels(page), ['pret', 'reessayer']);
      assert.equal(e.reessayer.desactive, true);
      assert.equal(e.corps, '');
      assert.deepEqual(e.etapes, ['etape encours', 'etape', 'etape', 'etape']);
      assert.equal(e.jauge, 'jauge active');
      assert.deepEqual([e.remplissage, e.pct, e.volume, e.debit], ['0%', '', INSECABLE, '']);
      assert.deepEqual([e.statut, e.detail], ['Nouvelle tentative…', INSECABLE]);
      assert.deepEqual([e.pastille, e.serveur], ['pastille attente', 'Serveur : vérification…']);
      assert.equal(e.aide, 'Préparation en cours…');

      await page.evaluate(() => ui.fail('encore'));
      await page.evaluate(() => ui.ready(12, 5321));
      e = await lire(page);
      assert.equal(e.corps, '');
      assert.deepEqual(e.etapes, Array(4).fill('etape fait'));
      assert.equal(e.frise, '76%');
      assert.deepEqual([e.jauge, e.remplissage, e.pct, e.detail], ['jauge pleine', '100%', '100 %', INSECABLE]);
      assert.deepEqual([e.volume, e.debit], [`5${GROUPE}321 fichiers à jour`, '']);
      assert.equal(e.statut, 'Tout est prêt. Bonne partie !');
      assert.equal(e.infoFichiers, `5${GROUPE}321 fichiers vérifiés (manifeste v12)`);
      assert.equal(e.aide, 'Appuyez sur Entrée ou cliquez sur JOUER.');
      assert.equal(await page.evaluate(() => document.querySelector('#aide kbd')?.textContent), 'Entrée');
      assert.deepEqual(e.jouer, { desactive: false, classe: 'pret', texte: 'JOUER' });
      assert.equal(e.focus, 'jouer');
      assert.equal(e.pretAJouer, true);
      assert.equal(e.alerte.visible, false);

      await page.evaluate(() => ui.started());
      e = await lire(page);
      assert.equal(e.corps, 'en-jeu');
      assert.deepEqual(e.jouer, { desactive: true, classe: '', texte: 'EN JEU' });
      assert.deepEqual([e.statut, e.detail],
        ['Jeu lancé.', 'Le launcher se range dans la barre des tâches et se fermera avec le jeu.']);
      assert.equal(e.aide, 'Ne fermez pas ce launcher pendant la partie : il chiffre la connexion.');
      assert.equal(e.pretAJouer, false);
      await page.keyboard.press('Enter');
      assert.deepEqual(await appels(page), ['pret', 'reessayer'], 'Entrée en jeu ne relance pas');
    });
  });

  test('ui.fail sans étape en cours fait échouer l’étape 1', async () => {
    await avecPage({}, async (page) => {
      await page.evaluate(() => { ui.ready(1, 1); ui.fail('x'); });
      assert.deepEqual((await lire(page)).etapes, ['etape erreur', 'etape', 'etape', 'etape']);
    });
  });

  test('ui.server et ui.version', async () => {
    await avecPage({}, async (page) => {
      for (const [joignable, classe] of [[null, 'attente'], [true, 'ok'], [false, 'ko'], [1, 'ok'], [0, 'ko']]) {
        await page.evaluate((j) => ui.server(j, 'texte'), joignable);
        assert.equal((await lire(page)).pastille, `pastille ${classe}`, String(joignable));
      }
      const visible = () => page.evaluate(() => !document.getElementById('inscription').hidden);
      assert.equal(await visible(), false);
      await page.evaluate(() => ui.version('2026.10.29', false, '', ''));
      assert.equal(await visible(), false);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('version').textContent, document.getElementById('nom-serveur').textContent,
        document.title, document.getElementById('info-serveur').textContent]),
      ['launcher 2026.10.29', 'Korvo 1.29 entre amis', 'Korvo 1.29 entre amis', '—']);
      await page.evaluate(() => ui.version('2026.10.30', true, 'korvo.example:443', 'Korvo du CM2'));
      assert.equal(await visible(), true);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('version').textContent, document.getElementById('nom-serveur').textContent,
        document.title, document.getElementById('info-serveur').textContent]),
      ['launcher 2026.10.30', 'Korvo du CM2', 'Korvo du CM2', 'korvo.example:443']);
    });
  });

  test('les textes du launcher s’affichent tels quels, balises comprises', async () => {
    const piege = '<img src=x onerror="window.__pris=1"><b>gras</b> &amp; <script>window.__pris=1</script>';
    const cas = [
      ['ui.infos(t, [{ titre: t, date: t }])', '#annonce'],
      ['ui.infos("", [{ titre: t, date: "" }])', '#liste-nouveautes li'],
      ['ui.version("1", true, t, t)', '#nom-serveur'],
      ['ui.version("1", true, t, t)', '#info-serveur'],
      ['ui.fail(t)', '#alerte-texte'],
      ['ui.server(false, t)', '#serveur'],
      ['ui.progress(1, t, 0, 0)', '#detail'],
      ['ui.status(t, t)', '#statut'],
    ];
    await avecPage({}, async (page) => {
      for (const [appel, selecteur] of cas) {
        await page.reload();
        const r = await page.evaluate(([appel, sel, t]) => {
          new Function('t', appel)(t);
          const el = document.querySelector(sel);
          return { texte: el.textContent, enfants: el.querySelectorAll('img, script, b').length, pris: window.__pris === 1 };
        }, [appel, selecteur, piege]);
        assert.equal(r.texte, piege, appel);
        assert.equal(r.enfants, 0, appel);
        assert.equal(r.pris, false, appel);
      }
      await page.reload();
      await page.evaluate((t) => ui.version('1', true, '', t), piege);
      assert.equal(await page.title(), piege);
    });
  });

  test('ui.infos : annonce, nouvelles, et la liste raccourcie jusqu’à tenir dans le panneau', async () => {
    const beaucoup = Array.from({ length: 40 }, (_, i) => ({ titre: `Nouvelle numéro ${i + 1}`, date: i % 3 ? `${i + 1}/10` : '' }));
    const longue = 'Très longue annonce du serveur. '.repeat(60);
    const mesurer = (page) => page.evaluate(() => {
      const panneau = document.getElementById('panneau-gauche');
      const p = panneau.getBoundingClientRect();
      const b = document.getElementById('inscription').getBoundingClientRect();
      const annonce = document.getElementById('annonce');
      return {
        lignes: [...document.querySelectorAll('#liste-nouveautes li')].map((li) => [li.textContent, li.title,
          li.querySelector('b')?.textContent ?? null]),
        nouveautes: !document.getElementById('nouveautes').hidden,
        annonce: annonce.hidden ? null : [annonce.textContent, annonce.title, annonce.children.length],
        tient: panneau.scrollHeight <= panneau.clientHeight,
        bouton: b.height > 0 && b.top >= p.top && b.bottom <= p.bottom,
      };
    });
    await avecPage({}, async (page) => {
      await page.evaluate(() => ui.version('1', true, '', ''));
      let m = await mesurer(page);
      assert.deepEqual([m.annonce, m.nouveautes, m.lignes.length], [null, false, 0]);

      await page.evaluate(() => ui.infos('Bienvenue !', [{ titre: 'Ouverture', date: '01/09' }, { titre: 'Sans date', date: '' }]));
      m = await mesurer(page);
      assert.deepEqual(m.annonce, ['Bienvenue !', 'Bienvenue !', 1]);
      assert.deepEqual(m.lignes, [['01/09 · Ouverture', 'Ouverture', '01/09 · '], ['Sans date', 'Sans date', null]]);
      assert.equal(m.nouveautes, true);

      // An empty announcement leaves the band as it was; null news empties and hides the list.
      await page.evaluate(() => ui.infos('', null));
      m = await mesurer(page);
      assert.deepEqual([m.annonce?.[0], m.nouveautes, m.lignes.length], ['Bienvenue !', false, 0]);

      for (const annonce of ['Courte annonce', longue]) {
        await page.evaluate(([a, n]) => ui.infos(a, n), [annonce, beaucoup]);
        m = await mesurer(page);
        assert.ok(m.lignes.length > 0 && m.lignes.length < beaucoup.length, `${m.lignes.length} lignes`);
        assert.deepEqual(m.lignes.map((l) => l[1]), beaucoup.slice(0, m.lignes.length).map((n) => n.titre),
          'les plus récentes restent, dans l’ordre');
        assert.ok(m.tient, 'le panneau tient sans déborder');
        assert.ok(m.bouton, 'le bouton du site reste visible');
        assert.equal(m.annonce[0], annonce);
      }
    });
    // In a window too short for any line, the news block goes away and the button still shows.
    await avecPage({ hauteur: 470 }, async (page) => {
      await page.evaluate(([a, n]) => { ui.version('1', true, '', ''); ui.infos(a, n); }, [longue, beaucoup]);
      const m = await mesurer(page);
      assert.deepEqual([m.nouveautes, m.lignes.length], [false, 0]);
    });
  });

  test('touches : Entrée avant d’être prêt, Entrée tenue, rechargement et impression bloqués', async () => {
    await avecPage({ pont: true }, async (page) => {
      await page.keyboard.press('Enter');
      assert.deepEqual(await appels(page), ['pret'], 'Entrée avant ui.ready ne fait rien');
      await pret(page);
      // A held key: the first press and then automatic repeats.
      for (let i = 0; i < 6; i++) await page.keyboard.down('Enter');
      await page.keyboard.up('Enter');
      assert.deepEqual(await appels(page), ['pret', 'jouer']);

      await page.evaluate(() => {
        window.__marque = 'avant';
        window.__empechees = [];
        window.addEventListener('keydown', (e) => window.__empechees.push([e.key, e.defaultPrevented]));
        window.addEventListener('contextmenu', (e) => window.__empechees.push(['menu', e.defaultPrevented]));
      });
      const touches = ['F5', 'Control+r', 'Control+Shift+R', 'Control+p', 'Control+Shift+P', 'Control+f', 'Control+Shift+F'];
      for (const t of touches) await page.keyboard.press(t);
      await page.click('#panneau-droit', { button: 'right' });
      const r = await page.evaluate(() => [window.__marque, window.__empechees.filter(([k]) => k !== 'Control' && k !== 'Shift')]);
      assert.equal(r[0], 'avant', 'la page n’a pas été rechargée');
      assert.deepEqual(r[1], [['F5', true], ['r', true], ['R', true], ['p', true], ['P', true], ['f', true], ['F', true],
        ['menu', true]]);
    });
  });

  test('avec les fonctions liées : chargement, boutons et touches les appellent sans argument', async () => {
    await avecPage({ pont: true }, async (page) => {
      assert.deepEqual(await page.evaluate(() => window.__appels), [{ nom: 'pret', arguments: 0 }]);
      await page.evaluate(() => document.getElementById('jouer').click());
      await page.evaluate(() => ui.version('1', true, '', ''));
      await page.click('#quitter');
      await page.click('#inscription');
      await pret(page);
      await page.click('#jouer');
      await page.evaluate(() => ui.fail('x'));
      await page.click('#reessayer');
      assert.deepEqual(await page.evaluate(() => window.__appels),
        ['pret', 'quitter', 'inscription', 'jouer', 'reessayer'].map((nom) => ({ nom, arguments: 0 })));
    });
  });

  test('sans le pont : les boutons ne font rien et la console reste muette', async () => {
    await avecPage({}, async (page, journal) => {
      await page.evaluate(() => ui.version('1', true, '', ''));
      await page.click('#quitter');
      await page.click('#inscription');
      await pret(page);
      await page.click('#jouer');
      await page.keyboard.press('Enter');
      await page.evaluate(() => ui.fail('x'));
      await page.click('#reessayer');
      assert.deepEqual(journal.erreurs, []);
      assert.equal((await lire(page)).statut, 'Nouvelle tentative…');
    });
  });

  test('aucune requête réseau, et la politique de sécurité bloque celles qu’on tenterait', async () => {
    let recues = 0;
    const serveur = http.createServer((req, res) => { recues++; res.end('ok'); });
    await new Promise((r) => serveur.listen(0, '127.0.0.1', r));
    const url = `http://127.0.0.1:${serveur.address().port}/`;
    try {
      await avecPage({ pont: true }, async (page, journal) => {
        for (const preparer of Object.values(ETATS).filter((p) => p !== ETATS.telechargement)) await preparer(page);
        assert.deepEqual(journal.requetes, [urlPage]);

        const r = await page.evaluate(async (url) => {
          const violations = [];
          document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
          let fetchRefuse = false;
          try { await fetch(url + 'fetch'); } catch { fetchRefuse = true; }
          const img = new Image(); img.src = url + 'img';
          const s = document.createElement('script'); s.src = url + 'script'; document.head.appendChild(s);
          const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = url + 'style'; document.head.appendChild(l);
          await new Promise((r) => setTimeout(r, 300));
          return { fetchRefuse, violations: [...new Set(violations)].sort() };
        }, url);
        assert.equal(r.fetchRefuse, true);
        assert.deepEqual(r.violations, ['connect-src', 'img-src', 'script-src-elem', 'style-src-elem']);
        // Chromium lists the blocked elements' loads as requests that failed before leaving.
        assert.deepEqual(journal.requetes.slice(1).sort(), journal.echecs.map(([u]) => u).sort());
        for (const [u, raison] of journal.echecs) assert.match(raison, /csp/i, u);
        assert.deepEqual(journal.abouties, [urlPage]);
      });
      assert.equal(recues, 0);
    } finally {
      serveur.close();
    }
  });

  // A web view that draws in software pays every frame of an animation: the ready page, which
  // may stay on screen for long, must come to rest by itself, the Play button's glow lit.
  test('prêt : les animations s’arrêtent d’elles-mêmes en moins de 10 s, JOUER reste illuminé', async () => {
    await avecPage({}, async (page) => {
      await pret(page);
      const fins = await page.evaluate(() => document.getAnimations().map((a) => a.effect.getComputedTiming().endTime));
      assert.ok(fins.length > 0, 'la lueur de JOUER anime à l’arrivée');
      for (const fin of fins) assert.ok(Number.isFinite(fin) && fin < 10_000, `une animation finit à ${fin} ms`);
      const lueur = await page.evaluate(() => {
        for (const a of document.getAnimations()) a.finish();
        return getComputedStyle(document.getElementById('jouer'), '::after').opacity;
      });
      assert.equal(lueur, '1');
    });
  });

  test('en jeu et en mouvement réduit, aucune animation ni transition', async () => {
    const immobile = (page) => page.evaluate(() => {
      const restes = [];
      for (const el of document.querySelectorAll('*')) {
        for (const pseudo of [null, '::before', '::after']) {
          const s = getComputedStyle(el, pseudo);
          const duree = s.transitionDuration.split(',').some((d) => parseFloat(d) !== 0);
          if ((s.animationName !== 'none' && s.animationPlayState !== 'paused') || duree) {
            restes.push(`${el.id || el.className || el.tagName}${pseudo || ''}: ${s.animationName} ${s.transitionDuration}`);
          }
        }
      }
      return { restes, animations: document.getAnimations().length };
    });
    // The bar and the track, which would start transitions, change after the stop.
    const bouger = (page) => page.evaluate(() => { ui.progress(30, 'Téléchargement 1/2 : a', 1, 3); etape(2, 'encours'); });

    for (const [nom, options, avant, arret] of [
      ['en jeu, depuis prêt', {}, pret, (p) => p.evaluate(() => ui.started())],
      ['en jeu, depuis le chargement', {}, async () => {}, (p) => p.evaluate(() => ui.started())],
      ['mouvement réduit, au chargement', { mouvementReduit: true }, async () => {}, async () => {}],
      ['mouvement réduit, prêt', { mouvementReduit: true }, pret, async () => {}],
    ]) {
      await avecPage(options, async (page) => {
        await avant(page);
        if (!options.mouvementReduit) {
          assert.ok((await page.evaluate(() => document.getAnimations().length)) > 0, `${nom} : rien n’animait avant`);
        }
        await arret(page);
        await bouger(page);
        assert.deepEqual(await immobile(page), { restes: [], animations: 0 }, nom);
      });
    }
  });
});
