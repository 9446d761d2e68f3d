// A patient acts for himself: the staff create him with an address from the appointment page, the
// completion link reaches him through the practice's mail relay, he completes his record, makes his portal
// account from the thank-you page, signs in at the portal address the staff's settings page gives, finds
// his assessments and billing sessions and downloads a certificate of care. The mail's own account link
// still answers on the portal once the patient has an account.
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { withPage, assert, signIn } from './lib/harness.mjs';

const relayPort = process.env.QN_TEST_SMTP_STARTTLS_PORT;
const relayCa = process.env.QN_TEST_SMTP_CA_FILE;
const received = process.env.QN_TEST_SMTP_RECEIVED;
const submit = async (page, selector) => Promise.all([page.waitForEvent('load'), page.click(selector)]);

await withPage('a patient completes his record from the mailed link, signs in to the portal and downloads a certificate', async ({ page, server, installation }) => {
  assert(relayPort && relayCa && received, 'the test mail relay is not started (run through scripts/test)');
  const sql = (text) => execFileSync('sqlite3', [installation.database, text]).toString().trim();
  await signIn(page, server.url, 'admin', installation.password);

  // The practice's mail account: the relay.
  await page.goto(`${server.url}/parametres/email`);
  await page.fill('#mail_server', 'localhost');
  await page.fill('#mail_port', relayPort);
  await page.fill('#mail_username', 'relay-user@exemple.fr');
  await page.fill('#mail_password', 'relay-password');
  await page.check('#mail_use_tls');
  await page.uncheck('#mail_use_ssl');
  await page.fill('#mail_default_sender', 'Cabinet E2E <relay-user@exemple.fr>');
  await submit(page, 'button[name=save_config]');
  assert((await page.textContent('main')).includes('Configuration email sauvegardée avec succès.'), 'mail settings saved');
  await submit(page, '.nav-links a:has-text("Paramètres")');
  const portalUrl = await page.inputValue('#portal-url');
  assert(/\/portail-patient\/login\?cabinet_id=\d+$/.test(portalUrl), `portal address shown to the staff: ${portalUrl}`);

  // A new patient with an address, created with an appointment next month.
  const address = `patient-${randomBytes(5).toString('hex')}@exemple.fr`;
  const day = new Date(Date.now() + 30 * 86400000).toISOString().slice(0, 10);
  await page.goto(`${server.url}/planning/rdv/nouveau`);
  await page.check('#create_patient');
  await page.fill('#patient_nom', 'Bernard');
  await page.fill('#patient_prenom', 'Jules');
  await page.fill('#patient_date_naissance', '1985-04-12');
  await page.selectOption('#patient_sexe', 'M');
  await page.fill('#patient_telephone', '06 12 34 56 78');
  await page.fill('#patient_email', address);
  await page.fill('#patient_motif_consultation', 'Fatigue visuelle');
  await page.selectOption('#orthoptiste_id', { index: 1 });
  await page.fill('#date_debut', `${day}T10:00`);
  await page.fill('#date_fin', `${day}T10:30`);
  await page.fill('#motif', 'Bilan orthoptique');
  await submit(page, 'main button[type=submit]');
  assert((await page.textContent('main')).includes('Email avec lien de complétion envoyé.'), `creation: ${await page.textContent('main')}`);

  // The link as the relay received it (the appointment's confirmation came after it).
  const file = join(received, `${address}.jsonl`);
  assert(existsSync(file), `the relay kept nothing for ${address}`);
  const mails = readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  const links = mails.map((m) => `${m.html || ''} ${m.text || ''}`.match(/\/patients\/external-edit\/([0-9a-f-]{36})/)).filter(Boolean);
  assert(links.length === 1, `one mail holds the completion link: ${mails.map((m) => m.subject).join(' | ')}`);
  const found = links[0];
  const accountLinks = mails.map((m) => (m.html || '').match(/\/portail-patient\/create-account\/([0-9a-f-]{36})/)).filter(Boolean);
  assert(accountLinks.length === 1 && accountLinks[0][1] === found[1], 'the completion mail offers the account with the same link');
  await page.goto(`${server.url}/auth/logout`);

  await page.goto(`${server.url}${found[0]}`);
  assert((await page.inputValue('#nom')) === 'BERNARD' || (await page.inputValue('#nom')) === 'Bernard', 'the record is shown');
  await page.fill('#adresse', '12 rue des Tilleuls');
  await page.fill('#code_postal', '69003');
  await page.fill('#ville', 'LYON');
  await submit(page, 'main button[type=submit]');
  assert((await page.textContent('main')).includes('vos informations ont bien été transmises'), `completion: ${await page.textContent('main')}`);
  assert(sql(`SELECT ville FROM patients WHERE email = '${address}'`) === 'Lyon', 'the town is saved with its case rule');
  const accountHref = await page.getAttribute('#create-portal-account', 'href');
  assert(/^\/portail-patient\/create-account\/[0-9a-f-]{36}$/.test(accountHref || ''), `the thank-you page offers the account: ${accountHref}`);

  // The practice's records of him.
  const [cabinet, patient] = sql(`SELECT cabinet_id || ' ' || id FROM patients WHERE email = '${address}'`).split(' ');
  const admin = sql("SELECT id FROM users WHERE username = 'admin'");
  sql(`INSERT INTO bilans (cabinet_id, patient_id, orthophoniste_id, date_bilan, statut, date_creation, date_modification)
       VALUES (${cabinet}, ${patient}, ${admin}, '2026-02-03', 'valide', '2026-02-03 09:00:00', '2026-02-03 09:00:00');
       INSERT INTO acte_types (cabinet_id, nom, categorie, tarif_ngap_ccam, is_active, created_by)
       VALUES (${cabinet}, 'Bilan portail', 'bilan', 52.00, 1, ${admin});
       INSERT INTO seances (cabinet_id, patient_id, acte_type_id, orthoptiste_id, date_seance, montant_total, part_ameli,
                            part_mutuelle, disable_ameli, disable_mutuelle, statut, created_at)
       VALUES (${cabinet}, ${patient}, (SELECT max(id) FROM acte_types), ${admin}, '2026-02-03', 52.00, 36.40, 15.60, 0, 0,
               'Payé', '2026-02-03 09:30:00');`);
  // The mailed link was used by the form and still opens the account's creation, as the mail says it stays valid.
  await page.goto(`${server.url}/portail-patient/create-account/${found[1]}`);
  const landed = await page.textContent('main');
  assert(landed.includes('Créer mon compte') && landed.includes(address),
    `the mailed account link still opens the account's creation: ${landed}`);

  await page.goto(`${server.url}${accountHref}`);
  assert((await page.textContent('main')).includes(address), 'the account takes the record\'s address');
  await page.fill('#mot_de_passe', 'Portail-2026!');
  await page.fill('#confirmer_mot_de_passe', 'Portail-2026!');
  await submit(page, 'main button[type=submit]');
  assert((await page.textContent('main')).includes('Votre compte a été créé avec succès !'), 'account created');

  // Signed in with the address typed in capitals, at the address the staff's page gives.
  assert(new URL(page.url()).searchParams.get('cabinet_id') === cabinet, `login page of the practice: ${page.url()}`);
  assert(portalUrl.endsWith(`/portail-patient/login?cabinet_id=${cabinet}`), `portal address: ${portalUrl}`);
  await page.goto(portalUrl);
  await page.fill('#email', address.toUpperCase());
  await page.fill('#mot_de_passe', 'Portail-2026!');
  await submit(page, '#password-login button[type=submit]');
  assert(new URL(page.url()).pathname === '/portail-patient/dashboard', `after sign-in: ${page.url()}`);
  assert((await page.textContent('main')).includes('Bienvenue Jules BERNARD !'), 'welcome message');
  assert(await page.locator('#portal-bilans tbody tr[data-bilan-id]').count() === 1, 'the assessment is listed');
  assert((await page.textContent('#portal-seances')).includes('Bilan portail'), 'the billing session is listed');

  await Promise.all([page.waitForURL((u) => u.pathname === '/portail-patient/documents'), page.click('a[href="/portail-patient/documents"]')]);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#portal-seances a', { hasText: 'Attestation' })]);
  assert(/^attestation_Jules_BERNARD_20260203\.pdf$/.test(download.suggestedFilename()), `certificate name: ${download.suggestedFilename()}`);
  const bytes = readFileSync(await download.path());
  assert(bytes.subarray(0, 4).toString() === '%PDF', 'the certificate is a PDF');

  await submit(page, '#portal-logout');
  assert((await page.textContent('main')).includes('Vous avez été déconnecté avec succès.') || new URL(page.url()).pathname === '/',
    `after sign-out: ${page.url()}`);
}, {
  install: 'portal',
  env: { MAIL_EXTRA_CA_FILE: relayCa || '' },
  prepare: (installation) => {
    // The administrator also practises, so that the appointment page offers him.
    execFileSync('sqlite3', [installation.database, `
    UPDATE users SET role_id = (SELECT id FROM roles WHERE name = 'Praticien'), first_name = 'Léa', last_name = 'Martin'
    WHERE username = 'admin';
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
