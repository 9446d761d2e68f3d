// The payment-alert switch of the practitioner settings page, reached from the header's « Paramètres »: the
// late-payment badge goes as soon as the alerts are switched off, stays away after a reload (the switch
// shown off), and comes back when they are switched on again.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn, leaseRedisDatabase } from './lib/harness.mjs';

// The practice-wide counts are cached under the practice's id, which every installation of the suite shares:
// this test's server gets a Redis database of its own.
const cacheLease = process.env.QN_TEST_REDIS_URL ? leaseRedisDatabase(process.env.QN_TEST_REDIS_URL) : null;

await withPage('the payment alerts are switched off and on from the settings page, and the header badge follows', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await page.waitForSelector('#notif-retards:not([hidden])');

  const counted = () => page.waitForResponse((r) => r.url().endsWith('/api/notifications/retards-paiement/count'));
  let recount = counted();
  await Promise.all([page.waitForEvent('load'), page.click('nav a[href="/parametres/praticien"]')]);
  await recount;
  const box = page.locator('#notifications-paiement');
  assert(await box.isChecked(), 'the alerts are on by default');

  recount = counted();
  await box.uncheck();
  await page.waitForSelector('#acces-patients-status .alert-success:has-text("Notifications de paiement désactivées")');
  assert((await (await recount).json()).statut === 'desactive', 'the header asked again at once');
  await page.waitForSelector('#notif-retards[hidden]', { state: 'attached' });

  recount = counted();
  await page.reload();
  await recount;
  assert(!(await page.locator('#notifications-paiement').isChecked()), 'kept off after a reload');
  assert(await page.isHidden('#notif-retards'), 'no badge after the reload');

  recount = counted();
  await page.locator('#notifications-paiement').check();
  await page.waitForSelector('#acces-patients-status .alert-success:has-text("Notifications de paiement activées")');
  await recount;
  await page.waitForSelector('#notif-retards:not([hidden])');
  assert((await page.textContent('#notif-retards [data-count]')) === '1', `late count: ${await page.textContent('#notif-retards')}`);
  await page.reload();
  assert(await page.locator('#notifications-paiement').isChecked(), 'kept on after a reload');
}, {
  install: 'payment-alerts',
  env: cacheLease ? { REDIS_URL: cacheLease.url, CACHE_REDIS_URL: cacheLease.url } : {},
  prepare: ({ database }) => {
    execFileSync('sqlite3', [database, `
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Durand', 'Camille', '1990-05-12 00:00:00', 'F', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    INSERT INTO acte_types (cabinet_id, nom, categorie, tarif_ngap_ccam, duree_minutes, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Bilan orthoptique', 'bilan', 39.00, 45, 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    INSERT INTO seances (cabinet_id, patient_id, acte_type_id, orthoptiste_id, date_seance, montant_total, part_ameli,
                         part_mutuelle, disable_ameli, disable_mutuelle, statut, created_at, updated_at)
    SELECT p.cabinet_id, p.id, a.id, p.created_by, date('now', 'localtime', '-40 days'), 39.00, 0, 0, 0, 0, 'En attente',
           '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM patients p JOIN acte_types a ON a.cabinet_id = p.cabinet_id;
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
cacheLease?.release();
