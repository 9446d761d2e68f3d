// The spreadsheet view of billing sessions through the real pages: a row added, its status and payment
// type changed in place (a refused value put back), kept after a reload, the month exported, then the
// whole row edited at once.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('billing sessions are edited in the spreadsheet view and exported', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/comptabilite/vue-tableau`);
  await page.waitForSelector('#tv-table tbody td.table-empty');

  // A new row: patient, act, today's date.
  await page.click('#tv-add');
  await page.selectOption('#tv-new-patient', { label: 'Camille Durand' });
  await page.selectOption('#tv-new-acte', { label: 'Bilan orthoptique' });
  await page.click('#tv-new-save');
  await page.waitForSelector('#tv-table tbody tr[data-id]');
  assert((await page.textContent('#tv-status')).includes('Séance ajoutée.'), 'row added');
  assert((await page.textContent('#tv-count')) === '1', 'one row counted');
  assert((await page.textContent('#tv-total')).includes('39,00'), `total: ${await page.textContent('#tv-total')}`);

  // Status and payment type changed in place, each confirmed before the next.
  const clearStatus = () => page.evaluate(() => { document.querySelector('#tv-status').textContent = ''; });
  await clearStatus();
  await page.selectOption('#tv-table tbody tr[data-id] select[data-field="status"]', 'Payé');
  await page.waitForFunction(() => document.querySelector('#tv-status').textContent.includes('Modification enregistrée.'));
  await page.waitForFunction(() => /\d{2}\/\d{2}\/\d{4}/.test(document.querySelector('#tv-table tbody tr[data-id] td:nth-child(9)').textContent));
  await clearStatus();
  await page.selectOption('#tv-table tbody tr[data-id] select[data-field="payment_mode"]', 'CB');
  await page.waitForFunction(() => document.querySelector('#tv-status').textContent.includes('Modification enregistrée.'));

  // A refused value is put back with the server's message.
  await page.evaluate(() => {
    const s = document.querySelector('#tv-table tbody tr[data-id] select[data-field="payment_mode"]');
    const o = document.createElement('option');
    o.value = 'Bitcoin';
    o.textContent = 'Bitcoin';
    s.appendChild(o);
  });
  await clearStatus();
  await page.selectOption('#tv-table tbody tr[data-id] select[data-field="payment_mode"]', 'Bitcoin');
  await page.waitForFunction(() => document.querySelector('#tv-status').textContent.includes('Type de règlement invalide'));
  assert((await page.inputValue('#tv-table tbody tr[data-id] select[data-field="payment_mode"]')) === 'CB', 'refused edit put back');

  await page.reload();
  await page.waitForSelector('#tv-table tbody tr[data-id]');
  assert((await page.inputValue('#tv-table tbody tr[data-id] select[data-field="status"]')) === 'Payé', 'status kept');
  assert((await page.inputValue('#tv-table tbody tr[data-id] select[data-field="payment_mode"]')) === 'CB', 'payment type kept');

  // The month's export as CSV.
  await page.goto(`${server.url}/comptabilite/exports`);
  await page.selectOption('#format_export', 'csv');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-submit')]);
  assert(/^export_comptabilite_\d{8}_\d{6}\.csv$/.test(download.suggestedFilename()), `file name: ${download.suggestedFilename()}`);
  const text = readFileSync(await download.path(), 'utf8');
  assert(text.includes('Camille Durand,Bilan orthoptique,39.00,'), `export content: ${text}`);
  assert(text.includes(',Payé,'), `paid status exported: ${text}`);

  // The whole row edited at once: amount and payment type saved together, kept after a reload.
  await page.goto(`${server.url}/comptabilite/vue-tableau`);
  await page.waitForSelector('#tv-table tbody tr[data-id] [data-action="edit"]');
  await page.click('#tv-table tbody tr[data-id] [data-action="edit"]');
  await page.fill('#tv-table tbody tr[data-id] [data-edit="montant_total"]', '45.50');
  await page.selectOption('#tv-table tbody tr[data-id] [data-edit="type_reglement"]', 'Espèces');
  await clearStatus();
  await page.click('#tv-table tbody tr[data-id] [data-action="save-row"]');
  await page.waitForFunction(() => document.querySelector('#tv-status').textContent.includes('Séance modifiée.'));
  await page.reload();
  await page.waitForSelector('#tv-table tbody tr[data-id]');
  assert((await page.textContent('#tv-table tbody tr[data-id] td:nth-child(4)')).includes('45,50'), `amount: ${await page.textContent('#tv-table tbody tr[data-id]')}`);
  assert((await page.inputValue('#tv-table tbody tr[data-id] select[data-field="payment_mode"]')) === 'Espèces', 'payment type kept');
  assert((await page.inputValue('#tv-table tbody tr[data-id] select[data-field="status"]')) === 'Payé', 'status unchanged');
}, {
  install: 'comptabilite',
  prepare: ({ database }) => {
    execFileSync('sqlite3', [database, `
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Durand', 'Camille', '1990-05-12 00:00:00', 'F', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    INSERT INTO acte_types (cabinet_id, nom, categorie, tarif_ngap_ccam, duree_minutes, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Bilan orthoptique', 'bilan', 39.00, 45, 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
