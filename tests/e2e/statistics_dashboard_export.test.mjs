// The statistics through the real pages: reached from the accounting dashboard, the chart drawn by
// Chart.js from the chart endpoint and switched to two other kinds without a reload, then the figures
// exported as a PDF whose text is read back.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the statistics are opened, their chart switched and exported as a PDF', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/comptabilite/`);
  await Promise.all([page.waitForEvent('load'), page.click('#lien-statistiques')]);
  assert(new URL(page.url()).pathname === '/statistiques/', `statistics reached: ${page.url()}`);
  assert((await page.textContent('#nb-seances')).trim() === '2', 'two sessions in the last 30 days');

  // The chart is drawn once the endpoint has answered; each kind redraws in place.
  const drawn = (kind, type) => page.waitForFunction(([k, t]) => {
    const c = document.getElementById('stats-chart');
    return c.dataset.ready === '1' && c.dataset.kind === k && c.dataset.chartType === t;
  }, [kind, type]);
  await drawn('evolution', 'line');
  const labels = () => page.evaluate(() => Chart.getChart('stats-chart').data.labels);
  assert((await labels()).length === 1, 'one day with sessions');
  await page.selectOption('#type_graphique', 'repartition_statuts');
  await drawn('repartition_statuts', 'pie');
  const statuses = await labels();
  assert(statuses.includes('Payé') && statuses.includes('En attente'), `status labels: ${statuses}`);
  await page.selectOption('#type_graphique', 'ca_mensuel');
  await drawn('ca_mensuel', 'bar');
  const datasets = await page.evaluate(() => Chart.getChart('stats-chart').data.datasets.map((d) => d.label));
  assert(datasets.join('|') === 'CA Total (€)|CA Payé (€)|Dépenses (€)', `monthly datasets: ${datasets}`);
  assert(await page.isHidden('#stats-chart-error'), 'no chart error shown');

  // The export page from the statistics menu; a PDF of the CNAM type.
  await Promise.all([page.waitForEvent('load'), page.click('#statistiques-nav a[href="/statistiques/exports"]')]);
  await page.selectOption('#format_export', 'pdf');
  await page.selectOption('#type_export', 'cnam');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#stats-export-submit')]);
  assert(/^statistiques_cnam_\d{8}_\d{6}\.pdf$/.test(download.suggestedFilename()), `file name: ${download.suggestedFilename()}`);
  const text = execFileSync('pdftotext', ['-layout', '-enc', 'UTF-8', await download.path(), '-']).toString();
  assert(text.includes('Statistiques Cnam'), `title: ${text}`);
  assert(/Nombre de séances\s+2/.test(text), `session count: ${text}`);
  assert(/CA Payé\s+39\.00 €/.test(text), `paid amount: ${text}`);
}, {
  install: 'statistiques',
  env: { APP_CONFIG: 'development' },
  prepare: ({ database }) => {
    execFileSync('sqlite3', [database, `
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Durand', 'Camille', '1990-05-12 00:00:00', 'F', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    INSERT INTO acte_types (cabinet_id, nom, categorie, tarif_ngap_ccam, duree_minutes, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Bilan orthoptique', 'bilan', 39.00, 45, 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    INSERT INTO seances (cabinet_id, patient_id, acte_type_id, orthoptiste_id, date_seance, montant_total, part_ameli,
                         part_mutuelle, statut, created_at, updated_at)
    SELECT u.cabinet_id, p.id, a.id, u.id, date('now', 'localtime'), 39.00, 27.30, 11.70, s.statut,
           '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u JOIN patients p ON p.cabinet_id = u.cabinet_id JOIN acte_types a ON a.cabinet_id = u.cabinet_id
    CROSS JOIN (SELECT 'Payé' AS statut UNION ALL SELECT 'En attente') s
    WHERE u.username = 'admin';
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
