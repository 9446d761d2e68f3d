// Two practitioners of one practice write a prescription and a certificate from their patient's page,
// through the menus: Paul, whose user record holds his RPPS number, prints his own name and number; the
// administrator, whose record holds none, prints the practitioner settings' identity as before. The
// settings page says which of its fields are the practice's and where a practitioner's own identity is kept.
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

const loads = async (page, action) => Promise.all([page.waitForEvent('load'), action()]);
const menu = async (page, href) => loads(page, () => page.click(`nav a[href="${href}"]`));

// From « Patients » to a new patient of the signed-in user, then his documents page.
async function patientDocuments(page, nom) {
  await menu(page, '/patients/patients');
  await loads(page, () => page.click('a:has-text("Nouveau patient")'));
  await page.fill('#nom', nom);
  await page.fill('#prenom', 'anne');
  await page.fill('#date_naissance', '1990-04-12');
  await page.selectOption('#sexe', 'F');
  await loads(page, () => page.click('main button[type=submit][name=submit]'));
  const patient = new URL(page.url()).pathname.split('/').pop();
  await loads(page, () => page.click(`main a[href="/documents/patient/${patient}"]`));
}

// A prescription and a certificate written from the documents page; the printouts' identity lines.
async function writeBoth(page) {
  const documents = page.url();
  const printed = [];
  await loads(page, () => page.click('a:has-text("Nouvelle ordonnance")'));
  if (await page.locator('.ligne-acte').count() === 0) await page.click('#ajouter-ligne');
  await page.locator('.ligne-acte').first().fill('Bilan orthoptique');
  await loads(page, () => page.click('#ordonnance-form button[type=submit]'));
  printed.push({
    heading: (await page.textContent('.document-practitioner')).trim(),
    rpps: (await page.textContent('.document-rpps')).trim(),
    signatory: (await page.textContent('.document-signatory')).trim(),
  });
  await page.goto(documents);
  await loads(page, () => page.click('a:has-text("Nouvelle attestation")'));
  await page.fill('#contenu', 'Je soussigné(e) {{PRATICIEN}}, RPPS {{RPPS}}, certifie avoir reçu {{PATIENT}}.');
  await loads(page, () => page.click('#attestation-form button[type=submit]'));
  printed.push({
    heading: (await page.textContent('.document-practitioner')).trim(),
    rpps: (await page.textContent('.document-rpps')).trim(),
    signatory: (await page.textContent('.document-signatory')).trim(),
    text: (await page.innerText('.document-text')).trim(),
  });
  return printed;
}

await withPage('each practitioner\'s prescription and certificate name their own practitioner', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);

  // « Paramètres »: the identity documents print when a practitioner's record holds none.
  await menu(page, '/parametres/praticien');
  const help = await page.textContent('#identite-documents');
  assert(help.includes('sont ceux du cabinet') && help.includes('fiche utilisateur'), `settings help: ${help}`);
  assert(await page.locator('#identite-documents a[href="/auth/users"]').count() === 1, 'the help links to the users page');
  await page.fill('#nom', 'Bernard');
  await page.fill('#prenom', 'Claire');
  await page.fill('#numero_rpps', '10101010101');
  await page.fill('#telephone', '04 72 00 00 00');
  await loads(page, () => page.click('main form button[type=submit][name=submit]'));
  assert((await page.textContent('main')).includes('Paramètres orthoptiste mis à jour avec succès.'), 'settings saved');

  // « Utilisateurs »: Paul, a practitioner whose record holds his own RPPS number.
  const password = 'Paul-' + randomBytes(6).toString('hex');
  await menu(page, '/auth/users');
  await loads(page, () => page.click('a:has-text("Créer un utilisateur")'));
  await page.fill('#username', 'paul');
  await page.fill('#email', 'paul@cabinet.fr');
  await page.fill('#first_name', 'Paul');
  await page.fill('#last_name', 'Lefort');
  await page.fill('#password', password);
  await page.fill('#confirm_password', password);
  await page.selectOption('#role', { label: 'Praticien(ne)' });
  await page.fill('#numero_rpps', '20202020202');
  await loads(page, () => page.click('main button[type=submit]'));
  assert((await page.textContent('main')).includes('Paul Lefort'), `Paul created: ${await page.textContent('main')}`);

  // The administrator's own documents: his record holds no RPPS number, the settings' identity prints.
  await patientDocuments(page, 'martin');
  for (const p of await writeBoth(page)) {
    assert(p.heading === 'CLAIRE BERNARD' && p.rpps === 'RPPS : 10101010101' && p.signatory === 'Claire Bernard',
           `administrator's document: ${JSON.stringify(p)}`);
  }

  // Paul's documents name him.
  await page.context().clearCookies();
  await signIn(page, server.url, 'paul', password);
  await patientDocuments(page, 'durand');
  const pauls = await writeBoth(page);
  for (const p of pauls) {
    assert(p.heading === 'PAUL LEFORT' && p.rpps === 'RPPS : 20202020202' && p.signatory === 'Paul Lefort',
           `Paul's document: ${JSON.stringify(p)}`);
  }
  assert(pauls[1].text.includes('Je soussigné(e) Paul Lefort, RPPS 20202020202, certifie avoir reçu Anne DURAND.'),
         `Paul's certificate: ${pauls[1].text}`);
}, {
  install: 'practitioner-identity',
  prepare: (installation) => execFileSync('sqlite3', [installation.database, 'UPDATE cabinets SET onboarding_completed = 1;']),
});
