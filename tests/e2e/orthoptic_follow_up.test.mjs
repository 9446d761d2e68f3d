// The orthoptic follow-up of a patient through its page's own script, on a practice as the bootstrap makes
// it (its specialty known by name only, linked when the program starts): an IDC dossier is created, its
// initial assessment filled and saved, a session added (with its rehabilitation and billing sessions),
// its notes edited and saved, and everything read back after a reload; then an empty dossier changes
// protocol and is deleted from the page, which offers neither on a dossier that holds sessions.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn, leaseRedisDatabase } from './lib/harness.mjs';

// The dossier is enciphered under the practice key, which lives in the key store of the server edition.
const keystore = process.env.QN_TEST_KEYSTORE_REDIS_URL;
if (!keystore) {
  console.log('ok - skipped: QN_TEST_KEYSTORE_REDIS_URL not set');
  process.exit(0);
}
// A database of the key-store server of this test's own, leased as the integration suites lease theirs.
const keystoreLease = leaseRedisDatabase(keystore);

await withPage('an IDC dossier is created, assessed, given a session whose notes are edited, and reloaded', async ({ page, server, installation }) => {
  const { password } = installation;
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', password);

  // A patient, through the creation form.
  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'Suivi');
  await page.fill('#prenom', 'Léa');
  await page.fill('#date_naissance', '2015-06-01');
  await page.selectOption('#sexe', 'F');
  await Promise.all([page.waitForLoadState('load'), page.click('main button[type=submit][name=submit]')]);
  const patientPath = new URL(page.url()).pathname;
  assert(/^\/patients\/patient\/\d+$/.test(patientPath), `after creation: ${page.url()}`);

  // The follow-up page is reached from the menus: the patient list, the patient's page, its follow-up link.
  await Promise.all([page.waitForLoadState('load'), page.click('.nav-links a:has-text("Patients")')]);
  await Promise.all([page.waitForURL((u) => u.pathname === patientPath), page.click(`main a[href="${patientPath}"]`)]);
  await Promise.all([page.waitForURL((u) => u.pathname === `${patientPath}/suivi`), page.click(`a[href="${patientPath}/suivi"]`)]);
  assert((await page.textContent('h1')).includes('Léa'), `follow-up heading: ${await page.textContent('main')}`);
  await Promise.all([page.waitForEvent('load'), page.click('[data-create-dossier="IDC"]')]);
  const card = page.locator('section[data-dossier-id]');
  await card.waitFor();
  assert((await card.textContent()).includes('Insuffisance Convergence'), 'IDC dossier shown');

  // The initial assessment, saved with the dossier's version.
  await card.locator('input[name="av_od"]').fill('8/10');
  await card.locator('textarea[name="notes_bilan"]').fill('Fatigue <de près> & maux de tête');
  await card.locator('button[data-action="save"]').click();
  await page.waitForSelector('#ortho-status .alert-success');

  // A session of the protocol, then its notes edited and saved.
  await card.locator('select[name="acte_type_id"]').selectOption({ label: 'Rééducation orthoptique' });
  await card.locator('input[name="new_date"]').fill('2024-03-05');
  await card.locator('button[data-action="add-seance"]').click();
  await page.waitForFunction(() => document.querySelector('#ortho-status').textContent.includes('Séance ajoutée.')
    || document.querySelector('#ortho-status .alert-danger'));
  assert(!(await page.locator('#ortho-status .alert-danger').count()), `add-session: ${await page.textContent('#ortho-status')}`);
  const row = card.locator('table.ortho-seances tbody tr');
  assert(await row.count() === 1, 'one session row');
  await row.locator('select').first().selectOption('FVG');
  await row.locator('input[name="notes"]').fill('Bonne convergence');
  await card.locator('button[data-action="save"]').click();
  await page.waitForFunction(() => document.querySelector('#ortho-status').textContent.includes('Dossier enregistré.'));

  // Everything is read back after a reload.
  await page.reload();
  const again = page.locator('section[data-dossier-id]');
  await again.waitFor();
  assert((await again.locator('input[name="av_od"]').inputValue()) === '8/10', 'assessment kept');
  assert((await again.locator('textarea[name="notes_bilan"]').inputValue()) === 'Fatigue <de près> & maux de tête', 'text kept as text');
  const kept = again.locator('table.ortho-seances tbody tr');
  assert(await kept.count() === 1, 'the row kept');
  assert((await kept.locator('input[name="notes"]').inputValue()) === 'Bonne convergence', 'edited notes kept');
  assert((await kept.locator('select').first().inputValue()) === 'FVG', 'exercise kept');
  assert((await kept.locator('input[name="date"]').inputValue()) === '2024-03-05', 'date kept');

  // A dossier that holds a session keeps its protocol and is never deleted: neither button is offered.
  assert(!(await again.locator('[data-action="update-type"], [data-action="delete"]').count()), 'no change nor deletion offered');
  // An empty NV dossier may change protocol, but not to the IDC this patient already follows...
  await Promise.all([page.waitForEvent('load'), page.click('[data-create-dossier="NV"]')]);
  const nv = () => page.locator('section[data-dossier-id]', { hasText: 'Neuro-Vision (NV)' });
  await nv().waitFor();
  await nv().locator('[data-action="update-type"]').click();
  await page.waitForSelector('#ortho-status .alert-danger');
  assert((await page.textContent('#ortho-status')).includes('Un dossier de ce protocole existe déjà'), `refusal: ${await page.textContent('#ortho-status')}`);
  // ...until that one is archived; the switched dossier then shows the IDC protocol.
  await Promise.all([page.waitForEvent('load'), page.locator('section[data-dossier-id]', { hasText: 'Insuffisance Convergence (IDC)' }).locator('[data-action="archive"]').click()]);
  await nv().waitFor();
  await Promise.all([page.waitForEvent('load'), nv().locator('[data-action="update-type"]').click()]);
  const switched = page.locator('section[data-dossier-id]');
  await switched.waitFor();
  assert((await switched.textContent()).includes('Insuffisance Convergence'), `switched: ${await switched.textContent()}`);
  // Deleted from the page, and gone after a reload.
  await switched.locator('[data-action="delete"]').click();
  await page.waitForFunction(() => document.querySelector('#ortho-status').textContent.includes('Dossier supprimé.'));
  assert(!(await page.locator('section[data-dossier-id]').count()), 'the card removed');
  await page.reload();
  await page.waitForLoadState('load');
  assert(!(await page.locator('section[data-dossier-id]').count()), 'nothing left after a reload');
}, {
  install: 'orthoptie',
  prepare: ({ database }) => {
    // The bootstrap's practice, its specialty named but not linked, with one rehabilitation act.
    execFileSync('sqlite3', [database, `
    UPDATE cabinets SET specialty_id = NULL, specialty_type = 'orthoptiste',
      onboarding_completed = 1 WHERE id = (SELECT cabinet_id FROM users WHERE username = 'admin');
    INSERT INTO acte_types (cabinet_id, nom, categorie, tarif_ngap_ccam, duree_minutes, is_active, created_by, created_at, updated_at)
    SELECT cabinet_id, 'Rééducation orthoptique', 'reeducation', 2800, 20, 1, id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users WHERE username = 'admin';`]);
  },
  env: { ENCRYPTION_REDIS_URL: keystoreLease.url },
});
keystoreLease.release();
