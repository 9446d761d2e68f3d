// A pending request confirmed from the calendar, from the menus: the card reads its time as dd/mm/yyyy, and
// choosing « Confirmé » mails the patient the confirmation (through the test mail relay) and says so.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

const relayPort = process.env.QN_TEST_SMTP_STARTTLS_PORT;
const relayCa = process.env.QN_TEST_SMTP_CA_FILE;
const received = process.env.QN_TEST_SMTP_RECEIVED;
const patientMail = `confirmation-${process.pid}-${Date.now()}@exemple.fr`;

await withPage('a pending request confirmed from the calendar is mailed its confirmation once', async ({ page, server, installation }) => {
  assert(relayPort && relayCa && received, 'the test mail relay is not started (run through scripts/test)');
  await signIn(page, server.url, 'admin', installation.password);

  // « Paramètres » › e-mail: the practice's account on the relay.
  await page.goto(`${server.url}/parametres/email`);
  await page.fill('#mail_server', 'localhost');
  await page.fill('#mail_port', relayPort);
  await page.fill('#mail_username', 'relay-user@exemple.fr');
  await page.fill('#mail_password', 'relay-password');
  await page.check('#mail_use_tls');
  await page.uncheck('#mail_use_ssl');
  await page.fill('#mail_default_sender', 'Cabinet E2E <relay-user@exemple.fr>');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name=save_config]')]);
  assert((await page.textContent('main')).includes('Configuration email sauvegardée avec succès.'), 'settings saved');

  // « Planning »: the request's card, next week.
  await Promise.all([page.waitForEvent('load'), page.click('nav a[href="/planning/"]')]);
  await page.click('.fc-next-button');
  await page.locator('.fc-timegrid-event', { hasText: 'Camille Durand' }).click();
  await page.waitForFunction(() => !document.getElementById('rdv-details').hidden);
  const when = await page.textContent('#rdv-details-when');
  const day = execFileSync('sqlite3', [installation.database, "SELECT substr(date_debut, 1, 10) FROM rendezvous"]).toString().trim();
  assert(when.startsWith(`${day.split('-').reverse().join('/')} 10:00 - 10:30`), `card time: ${when}`);
  assert(await page.inputValue('#rdv-statut') === 'en_attente', 'pending');

  await page.selectOption('#rdv-statut', 'confirmé');
  await page.waitForFunction(() => (document.getElementById('planning-status').textContent || '').includes('Statut mis à jour'));
  const said = await page.textContent('#planning-status');
  assert(said.includes('Email de confirmation envoyé.'), `status message: ${said}`);
  const file = join(received, `${patientMail}.json`);
  assert(existsSync(file), `the relay kept nothing for ${patientMail}`);
  const mail = JSON.parse(readFileSync(file, 'utf8'));
  assert(mail.html.includes('Votre rendez-vous est confirmé le'), `confirmation mail: ${mail.html}`);
  const logged = execFileSync('sqlite3', [installation.database,
    `SELECT count(*) FROM email_logs WHERE destinataire_email = '${patientMail}' AND type_email = 'confirmation_rdv'`]).toString().trim();
  assert(logged === '1', `one confirmation mail logged: ${logged}`);
}, {
  install: 'calendar-confirm',
  env: { MAIL_EXTRA_CA_FILE: relayCa || '' },
  prepare: (installation) => {
    // A pending request of a patient with an e-mail address, at 10:00 a week from today.
    execFileSync('sqlite3', [installation.database, `
    UPDATE users SET role_id = (SELECT id FROM roles WHERE name = 'Praticien'), first_name = 'Léa', last_name = 'Martin'
    WHERE username = 'admin';
    UPDATE cabinets SET onboarding_completed = 1;
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, telephone, email, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Durand', 'Camille', '1990-05-12 00:00:00', 'F', '0102030405', '${patientMail}', 1, u.id,
           '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    INSERT INTO rendezvous (cabinet_id, patient_id, orthoptiste_id, date_debut, date_fin, motif, statut, created_by, created_at,
                            updated_at, ics_sequence)
    SELECT u.cabinet_id, p.id, u.id, date('now', '+7 days') || ' 10:00:00', date('now', '+7 days') || ' 10:30:00',
           'Bilan orthoptique', 'en_attente', u.id, datetime('now'), datetime('now'), 0
    FROM users u JOIN patients p ON p.cabinet_id = u.cabinet_id WHERE u.username = 'admin';`]);
  },
});
