// An appointment's life from the calendar in a browser: its time changed on the edit page, then cancelled
// with a justification on the confirmation page, the patient's calendar text following each step (one
// event, a growing revision number) in the test mail relay; another cancelled and another deleted from the
// calendar's panel; an absence declared over a day that cancels the appointment on it.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { withPage, assert, signIn } from './lib/harness.mjs';

const relayPort = process.env.QN_TEST_SMTP_STARTTLS_PORT;
const relayCa = process.env.QN_TEST_SMTP_CA_FILE;
const received = process.env.QN_TEST_SMTP_RECEIVED;
const address = `e2e-rdv-${randomBytes(6).toString('hex')}@exemple.fr`;

// The last mail the relay kept for the patient, with its calendar text.
function lastMail() {
  const file = join(received, `${address}.json`);
  assert(existsSync(file), `the relay kept nothing for ${address}`);
  const mail = JSON.parse(readFileSync(file, 'utf8'));
  const ics = (mail.attachments || []).find((a) => a.filename === 'rendez-vous.ics');
  assert(ics, `no calendar text in "${mail.subject}"`);
  return { mail, ics: Buffer.from(ics.content, 'base64').toString('utf8') };
}

await withPage('appointments changed, cancelled and deleted from the calendar, and an absence that cancels one', async ({ page, server, installation }) => {
  assert(relayPort && relayCa && received, 'the test mail relay is not started (run through scripts/test)');
  page.on('dialog', (dialog) => dialog.accept());
  const sql = (text) => execFileSync('sqlite3', [installation.database, text]).toString().trim();
  await signIn(page, server.url, 'admin', installation.password);

  // The practice's mail account on the relay.
  await page.goto(`${server.url}/parametres/email`);
  await page.fill('#mail_server', 'localhost');
  await page.fill('#mail_port', relayPort);
  await page.fill('#mail_username', 'relay-user@exemple.fr');
  await page.fill('#mail_password', 'relay-password');
  await page.check('#mail_use_tls');
  await page.uncheck('#mail_use_ssl');
  await page.fill('#mail_default_sender', 'Cabinet E2E <relay-user@exemple.fr>');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name=save_config]')]);
  assert((await page.textContent('main')).includes('Configuration email sauvegardée avec succès.'), 'mail settings saved');

  // Next week's days, as the calendar shows them, get one appointment each.
  await page.goto(`${server.url}/planning/`);
  await page.waitForSelector('.fc-timegrid-slot-lane[data-time="10:00:00"]');
  await page.click('.fc-next-button');
  const days = await page.$$eval('.fc-timegrid-col[data-date]', (cols) => cols.map((c) => c.getAttribute('data-date')));
  const place = (patient, day) => Number(sql(`
    INSERT INTO rendezvous (cabinet_id, patient_id, orthoptiste_id, date_debut, date_fin, motif, statut, created_by, created_at, updated_at)
    SELECT u.cabinet_id, p.id, u.id, '${day} 10:00:00', '${day} 10:30:00', 'Séance', 'confirmé', u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u JOIN patients p ON p.cabinet_id = u.cabinet_id AND p.nom = '${patient}' WHERE u.username = 'admin';
    SELECT last_insert_rowid();`));
  const moved = place('Durand', days[1]);
  const cancelled = place('Petit', days[2]);
  const deleted = place('Roux', days[3]);
  const absent = place('Blanc', days[4]);
  await page.reload();
  await page.click('.fc-next-button');
  const open = async (name) => {
    await page.locator('.fc-timegrid-event', { hasText: name }).click();
    await page.waitForFunction(() => !document.getElementById('rdv-details').hidden);
  };

  // The edit page, reached from the panel: the patient is chosen in the list, the time changes.
  await open('Camille Durand');
  await Promise.all([page.waitForURL((u) => u.pathname === `/planning/rdv/${moved}/modifier`), page.click('#rdv-edit')]);
  const chosen = await page.$eval('#patient_id', (s) => s.options[s.selectedIndex].textContent.trim());
  assert(chosen === 'Camille Durand', `patient chosen in the list: ${chosen}`);
  await page.fill('#date_debut', `${days[1]}T11:00`);
  await page.fill('#date_fin', `${days[1]}T11:30`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/'), page.click('main button[type=submit]')]);
  assert((await page.textContent('main')).includes('Rendez-vous modifié avec succès. Email de modification envoyé.'), 'edit message');
  const compact = days[1].replaceAll('-', '');
  let got = lastMail();
  assert(got.ics.includes(`UID:rdv-${moved}@quillarion.fr\r\n`), `event identifier of the change: ${got.ics}`);
  assert(got.ics.includes('SEQUENCE:1\r\n') && got.ics.includes(`DTSTART;TZID=Europe/Paris:${compact}T110000`), `the change's text: ${got.ics}`);

  // The confirmation page cancels it with a justification the patient reads.
  await page.goto(`${server.url}/planning/rdv/${moved}/annuler`);
  await page.fill('#justification_annulation', 'Cabinet fermé pour travaux');
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/'), page.click('main button[type=submit]')]);
  assert((await page.textContent('main')).includes("Rendez-vous annulé avec succès. Email d'annulation envoyé au patient."), 'cancellation message');
  got = lastMail();
  assert(got.mail.html.includes('Cabinet fermé pour travaux'), 'the justification is in the mail');
  assert(got.ics.includes('METHOD:CANCEL\r\n') && got.ics.includes(`UID:rdv-${moved}@quillarion.fr\r\n`) &&
         got.ics.includes('SEQUENCE:2\r\n'), `the cancellation's text: ${got.ics}`);
  assert(sql(`SELECT count(*) FROM rendezvous WHERE id = ${moved}`) === '0', 'cancelled appointment removed');

  // The panel's buttons: one cancelled, one deleted.
  await page.click('.fc-next-button');
  await open('Louis Petit');
  await page.click('#rdv-cancel');
  await page.waitForFunction(() => (document.getElementById('planning-status').textContent || '').includes('Rendez-vous annulé avec succès.'));
  await open('Marie Roux');
  await page.click('#rdv-delete');
  await page.waitForFunction(() => (document.getElementById('planning-status').textContent || '').includes('Rendez-vous supprimé avec succès.'));
  assert(sql(`SELECT count(*) FROM rendezvous WHERE id IN (${cancelled}, ${deleted})`) === '0', 'both removed');

  // An absence over the last day cancels its appointment, which stays in the calendar, revised.
  await page.goto(`${server.url}/planning/absences`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/absence/nouvelle'), page.click('text=Déclarer une absence')]);
  await page.fill('#date_debut', days[4]);
  await page.fill('#date_fin', days[4]);
  await page.selectOption('#type_absence', 'formation');
  await page.fill('#motif', 'Formation continue');
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/absences'), page.click('main button[type=submit]')]);
  assert((await page.textContent('main')).includes('Absence déclarée avec succès. 1 rendez-vous annulés automatiquement.'), 'absence message');
  const state = sql(`SELECT statut || '|' || ics_sequence FROM rendezvous WHERE id = ${absent}`);
  assert(state === 'annulé|1', `appointment on the absence's day: ${state}`);
}, {
  install: 'planningchanges',
  env: { MAIL_EXTRA_CA_FILE: relayCa || '' },
  prepare: (installation) => {
    // The administrator also practises; four patients, one of them with an address on the relay.
    const patient = (nom, prenom, email) => `
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, telephone, email, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, '${nom}', '${prenom}', '1990-05-12 00:00:00', 'F', '0102030405', ${email ? `'${email}'` : 'NULL'}, 1, u.id,
           '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';`;
    execFileSync('sqlite3', [installation.database, `
    UPDATE users SET role_id = (SELECT id FROM roles WHERE name = 'Praticien'), first_name = 'Léa', last_name = 'Martin'
    WHERE username = 'admin';
    ${patient('Durand', 'Camille', address)}
    ${patient('Petit', 'Louis')}
    ${patient('Roux', 'Marie')}
    ${patient('Blanc', 'Jean')}
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
