// The practitioner who administers the practice switches online booking on from the settings page the menu leads to, and reads the
// practice's booking address there. A visitor books through the practice's public booking wizard as a newcomer (a start taken meanwhile is
// refused, the form kept and the day's starts reloaded), opens the confirmation and downloads the calendar
// file; then books again as the same, now known, patient with the one-time code read from the test mail
// relay's copy.
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { withPage, assert, signIn, scaled } from './lib/harness.mjs';

const relayPort = process.env.QN_TEST_SMTP_STARTTLS_PORT;
const relayCa = process.env.QN_TEST_SMTP_CA_FILE;
const received = process.env.QN_TEST_SMTP_RECEIVED;

function sql(database, text) {
  return execFileSync('sqlite3', [database, text], { encoding: 'utf8' }).trim();
}

// The relay keeps the last mail sent to an address; wait until it holds one whose HTML passes `test`.
async function mailTo(address, test) {
  const file = join(received, `${address}.json`);
  const deadline = Date.now() + scaled(20000);
  for (;;) {
    if (existsSync(file)) {
      const mail = JSON.parse(readFileSync(file, 'utf8'));
      if (test(mail.html || '')) return mail;
    }
    if (Date.now() > deadline) throw new Error(`no matching mail for ${address}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Practitioner, service, the day a week ahead and its first free start.
async function pickSlot(page, url, cabinet, practitioner, day) {
  await page.goto(`${url}/public/rdv/${cabinet}`);
  await page.click(`[data-practitioner="${practitioner}"]`);
  await page.click('#prestation-list button:has-text("Bilan en ligne")');
  await page.click(`[data-date="${day}"]`);
  const first = page.locator('#slot-list [data-slot]').first();
  const start = await first.getAttribute('data-slot');
  await first.click();
  return start;
}

await withPage('a newcomer books through the wizard, then books again as a known patient with the mailed code', async ({ page, server, installation }) => {
  assert(relayPort && relayCa && received, 'the test mail relay is not started (run through scripts/test)');
  // Only accounts that hold appointments are booked online: the practice's administrator is its practitioner.
  sql(installation.database, "UPDATE users SET role_id = (SELECT id FROM roles WHERE name = 'Praticien') WHERE username = 'admin'");
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/parametres/email`);
  await page.fill('#mail_server', 'localhost');
  await page.fill('#mail_port', relayPort);
  await page.fill('#mail_username', 'relay-user@exemple.fr');
  await page.fill('#mail_password', 'relay-password');
  await page.check('#mail_use_tls');
  await page.uncheck('#mail_use_ssl');
  await page.fill('#mail_default_sender', 'Cabinet E2E <relay-user@exemple.fr>');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name=save_config]')]);
  assert((await page.textContent('main')).includes('Configuration email sauvegardée avec succès.'), 'SMTP settings saved');
  await Promise.all([page.waitForLoadState('load'), page.click('.nav-links a:has-text("Paramètres")')]);
  await page.check('#rdv-en-ligne');
  await page.waitForFunction(() => (document.getElementById('acces-patients-status') || {}).textContent?.includes('RDV en ligne activé'));
  const bookingUrl = await page.inputValue('#booking-url');
  await page.reload();
  assert(await page.isChecked('#rdv-en-ligne'), 'the switch stays on');
  await page.context().clearCookies();

  // The administrator offers online booking, works 09:00 to 12:00 every day and has a 30-minute service.
  const db = installation.database;
  const [admin, cabinet] = sql(db, "SELECT id, cabinet_id FROM users WHERE username = 'admin'").split('|');
  assert(bookingUrl === `${server.url}/public/rdv/${cabinet}`, `booking address shown: ${bookingUrl}`);
  assert(sql(db, `SELECT rdv_en_ligne_enabled FROM users WHERE id = ${admin}`) === '1', 'online booking switched on');
  sql(db, `UPDATE users SET first_name = 'Anne', last_name = 'Praticienne' WHERE id = ${admin};
           DELETE FROM horaires_travail WHERE orthoptiste_id = ${admin};
           ${[0, 1, 2, 3, 4, 5, 6].map((d) => `INSERT INTO horaires_travail (cabinet_id, orthoptiste_id, jour_semaine, is_active, heure_debut, heure_fin, created_by) VALUES (${cabinet}, ${admin}, ${d}, 1, '09:00:00', '12:00:00', ${admin});`).join('\n')}
           INSERT INTO prestations (cabinet_id, nom, duree_minutes, montant, categorie, couleur, icon, is_active, created_by) VALUES (${cabinet}, 'Bilan en ligne', 30, '0.00', 'Bilan', '#3B82F6', 'fas fa-stethoscope', 1, ${admin});`);
  const ahead = new Date();
  ahead.setDate(ahead.getDate() + 7);
  const day = `${ahead.getFullYear()}-${String(ahead.getMonth() + 1).padStart(2, '0')}-${String(ahead.getDate()).padStart(2, '0')}`;

  // The newcomer.
  const email = `e2e-${randomBytes(6).toString('hex')}@exemple.fr`;
  const first = await pickSlot(page, server.url, cabinet, admin, day);
  assert(first === `${day}T09:00:00`, `first start offered: ${first}`);
  await page.click('#choose-new');
  await page.fill('#nc-nom', 'dupont');
  await page.fill('#nc-prenom', 'léa');
  await page.fill('#nc-date_naissance', '1990-04-02');
  await page.fill('#nc-telephone', '07 12 34 56 78');
  await page.fill('#nc-email', email);
  await page.fill('#nc-motif_consultation', 'Fatigue visuelle <b>forte</b>');

  // Meanwhile the secretary books 09:00: the refusal is shown, the form keeps what was typed and the
  // day's starts come back without it.
  sql(db, `INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by) VALUES (${cabinet}, 'GUICHET', 'Paul', '1980-01-01', 'M', 1, ${admin});
           INSERT INTO rendezvous (cabinet_id, patient_id, orthoptiste_id, date_debut, date_fin, motif, statut, created_by) VALUES (${cabinet}, (SELECT MAX(id) FROM patients), ${admin}, '${day} 09:00:00', '${day} 09:30:00', 'Bilan', 'confirmé', ${admin});`);
  await page.click('#newcomer-submit');
  await page.waitForSelector('#booking-status .alert-error');
  const refusal = await page.textContent('#booking-status');
  assert(refusal.includes('Créneau non disponible'), `refusal: ${refusal}`);
  await page.waitForFunction(() => !document.querySelector(`#slot-list [data-slot$="T09:00:00"]`) &&
                                   document.querySelector('#slot-list [data-slot]'));
  assert(await page.inputValue('#nc-nom') === 'dupont' && await page.inputValue('#nc-email') === email, 'the typed data stay');
  const retry = page.locator('#slot-list [data-slot]').first();
  assert(await retry.getAttribute('data-slot') === `${day}T09:30:00`, 'the next free start is offered');
  await retry.click();
  await Promise.all([page.waitForURL((u) => u.pathname.startsWith('/public/rdv/confirmation/')), page.click('#newcomer-submit')]);
  let shown = await page.textContent('#booking-confirmation');
  assert(shown.includes('Léa DUPONT') && shown.includes('09:30') && shown.includes('Anne Praticienne'), `confirmation: ${shown}`);
  const confirmation = await mailTo(email, (html) => html.length > 0);
  assert((confirmation.attachments || []).some((a) => a.filename === 'rendez-vous.ics'), 'the confirmation mail carries the calendar');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-ics')]);
  const compact = day.replaceAll('-', '');
  assert(download.suggestedFilename() === `rdv_${compact}.ics`, `download name: ${download.suggestedFilename()}`);
  const ics = readFileSync(await download.path(), 'utf8');
  assert(ics.startsWith('BEGIN:VCALENDAR') && ics.includes(`DTSTART;TZID=Europe/Paris:${compact}T093000`), `calendar text: ${ics}`);

  // The same person again: a newcomer's form would be refused, so she is recognised (her names typed
  // without capitals or accents) and proves her address.
  const second = await pickSlot(page, server.url, cabinet, admin, day);
  assert(second === `${day}T10:00:00`, `the booked starts are no longer offered: ${second}`);
  await page.click('#choose-known');
  await page.fill('#id-nom', 'dupont ');
  await page.fill('#id-prenom', 'Lea');
  await page.fill('#id-telephone', '07.12.34.56.78');
  await page.click('#identify-submit');
  await page.waitForSelector('#code-form:not([hidden])');
  const otp = await mailTo(email, (html) => html.includes('Votre code de vérification'));
  const code = (otp.html.match(/>\s*(\d{6})\s*</) || [])[1];
  assert(code, `no code in the mail: ${otp.html}`);
  await page.fill('#otp-code', code.split('').join(' '));
  await Promise.all([page.waitForURL((u) => u.pathname.startsWith('/public/rdv/confirmation/')), page.click('#code-submit')]);
  shown = await page.textContent('#booking-confirmation');
  assert(shown.includes('10:00'), `second confirmation: ${shown}`);
  assert(sql(db, "SELECT COUNT(*) FROM patients WHERE nom = 'DUPONT'") === '1', 'one patient record for both bookings');
  assert(sql(db, `SELECT COUNT(*) FROM rendezvous WHERE orthoptiste_id = ${admin} AND statut = 'en_attente'`) === '2', 'two online appointments');
}, { install: 'publicbooking', env: { MAIL_EXTRA_CA_FILE: relayCa || '' } });
