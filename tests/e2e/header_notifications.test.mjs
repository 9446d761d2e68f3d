// The header badges through the base layout's script: a late unpaid session is counted (a recent one is not),
// the next patient is announced for tomorrow, and the support badge stays hidden without unread replies.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn, leaseRedisDatabase } from './lib/harness.mjs';

// The practice-wide counts are cached under the practice's id, which every installation of the suite shares:
// this test's server gets a Redis database of its own.
const cacheLease = process.env.QN_TEST_REDIS_URL ? leaseRedisDatabase(process.env.QN_TEST_REDIS_URL) : null;

await withPage('the header badge counts a late unpaid session and shows the next patient', async ({ page, server, installation }) => {
  // The first page with badges is the one signing in lands on; nothing navigates away from it afterwards.
  const supportAnswer = page.waitForResponse((r) => r.url().endsWith('/api/notifications/support/unread-count'));
  await signIn(page, server.url, 'admin', installation.password);

  await page.waitForSelector('#notif-retards:not([hidden])');
  assert((await page.textContent('#notif-retards [data-count]')) === '1', `late count: ${await page.textContent('#notif-retards')}`);
  assert((await page.getAttribute('#notif-retards', 'data-statut')) === 'rouge', 'red level');
  assert((await page.getAttribute('#notif-retards', 'title')) === '1 paiement en retard', 'badge title');

  await page.waitForSelector('#notif-prochain:not([hidden])');
  assert((await page.textContent('#notif-prochain [data-text]')) === 'Demain à 08:00',
    `next patient: ${await page.textContent('#notif-prochain')}`);
  assert((await page.getAttribute('#notif-prochain', 'title')).includes('Camille Durand'), 'next patient named');

  // The support answer came back empty: its badge stays hidden.
  const support = await (await supportAnswer).json();
  assert(support.count === 0 && support.has_unread === false, `support: ${JSON.stringify(support)}`);
  assert(await page.isHidden('#notif-support'), 'support badge hidden');
}, {
  install: 'notifications',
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
    SELECT p.cabinet_id, p.id, a.id, p.created_by, d.jour, 39.00, 0, 0, 0, 0, 'En attente', '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM patients p JOIN acte_types a ON a.cabinet_id = p.cabinet_id
    JOIN (SELECT date('now', 'localtime', '-40 days') AS jour UNION ALL SELECT date('now', 'localtime', '-3 days')) d;
    INSERT INTO rendezvous (cabinet_id, patient_id, orthoptiste_id, date_debut, date_fin, motif, statut, created_by)
    SELECT p.cabinet_id, p.id, p.created_by, date('now', 'localtime', '+1 day') || ' 08:00:00',
           date('now', 'localtime', '+1 day') || ' 08:30:00', 'Contrôle', 'confirmé', p.created_by
    FROM patients p;
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
cacheLease?.release();
