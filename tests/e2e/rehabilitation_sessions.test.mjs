// A rehabilitation session through the real pages: recorded for a patient found by the form's search,
// with the axes of its type and its billing session, edited from the list, shown on the patient's
// follow-up page with its score chart, and downloaded in an export.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { withPage, assert, signIn } from './lib/harness.mjs';

const submit = async (page, selector) => Promise.all([page.waitForLoadState('load'), page.click(selector)]);

await withPage('a rehabilitation session is recorded, edited, followed on its chart and exported', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);

  // Recorded through the menu's page, the patient chosen from the search.
  await page.goto(`${server.url}/dashboard`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/reeducation/seances'), page.click('nav a[href="/reeducation/seances"]')]);
  await Promise.all([page.waitForURL((u) => u.pathname === '/reeducation/seance/create'), page.click('a[href="/reeducation/seance/create"]')]);
  await page.fill('#patient_display', 'Dur');
  await page.click('#patient-results li');
  assert((await page.inputValue('#patient_display')) === 'Camille Durand', 'patient chosen');
  await page.selectOption('#type_reeducation', 'Basse vision');
  await page.waitForSelector('#axe_travaille option[value="Exploration visuelle"]', { state: 'attached' });
  await page.selectOption('#axe_travaille', 'Exploration visuelle');
  await submit(page, '#seance-submit');
  assert((await page.textContent('main')).includes("Sélectionnez un type d'acte."), 'act required');
  assert((await page.inputValue('#patient_display')) === 'Camille Durand', 'typed patient kept');

  await page.selectOption('#acte_type_id', { label: 'Rééducation neurovisuel - 34,32 €' });
  await page.fill('#duree', '45');
  await page.fill('#score', '4');
  await page.fill('#observations', 'Première séance, bonne attention.');
  await submit(page, '#seance-submit');
  assert(new URL(page.url()).pathname === '/reeducation/seances', `after creation: ${page.url()}`);
  let main = await page.textContent('main');
  assert(main.includes('Séance de rééducation créée avec succès pour Camille Durand. Séance comptable générée automatiquement.'),
    `creation message: ${main}`);

  // Edited from the list: the stored values come back, the new score is kept.
  await submit(page, '#seances-table a[href$="/edit"]');
  assert((await page.inputValue('#axe_travaille')) === 'Exploration visuelle', 'stored axis selected');
  assert((await page.inputValue('#acte_type_id')) !== '0', 'billed act preselected');
  await page.fill('#score', '7');
  await submit(page, '#seance-submit');
  main = await page.textContent('main');
  assert(main.includes('Séance de rééducation modifiée avec succès. Séance comptable mise à jour.'), `edit message: ${main}`);
  assert((await page.textContent('#seances-table')).includes('7/10'), 'new score listed');

  // The follow-up page draws its chart.
  await submit(page, '#seances-table a[href^="/reeducation/patient/"]');
  assert((await page.textContent('h1')).includes('Suivi rééducation - Camille Durand'), 'follow-up title');
  await page.waitForSelector('#progress-chart[data-ready="1"]', { state: 'attached' });

  // The export of the month is downloaded as a CSV holding the session.
  await page.goto(`${server.url}/reeducation/exports`);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-submit')]);
  assert(/^export_reeducation_\d{8}_\d{6}\.csv$/.test(download.suggestedFilename()), `file name: ${download.suggestedFilename()}`);
  const text = readFileSync(await download.path(), 'utf8');
  assert(text.includes('Camille Durand,Basse vision,Exploration visuelle'), `export content: ${text}`);
}, {
  install: 'reeducation',
  prepare: ({ database }) => {
    execFileSync('sqlite3', [database, `
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Durand', 'Camille', '1990-05-12 00:00:00', 'F', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    INSERT INTO acte_types (cabinet_id, nom, categorie, tarif_ngap_ccam, duree_minutes, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Rééducation neurovisuel', 'reeducation', 34.32, 45, 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    DELETE FROM session_types;
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
