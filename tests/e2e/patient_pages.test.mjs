// A practice's day with its patients through the real pages: create a patient, find it by search, open
// its page, edit it, archive it and restore it.
import { withPage, assert, signIn } from './lib/harness.mjs';

const submit = async (page, selector = 'main button[type=submit][name=submit]') =>
  Promise.all([page.waitForLoadState('load'), page.click(selector)]);

await withPage('a patient is created, found, opened, edited, archived and restored through the pages', async ({ page, server, installation }) => {
  const { password } = installation;
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', password);

  // The form refuses what it must, keeps what was typed, then creates the patient.
  await page.goto(`${server.url}/patients/patients`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/patients/patient/create'), page.click('a[href="/patients/patient/create"]')]);
  await page.fill('#nom', '  dupuis ');
  await page.fill('#prenom', 'jean-pierre');
  await page.fill('#date_naissance', '1984-03-05');
  await page.fill('#telephone', '1234567');
  await submit(page);
  let main = await page.textContent('main');
  assert(main.includes('Le sexe est obligatoire'), 'sex required');
  assert(main.includes('Format de téléphone invalide'), 'phone pattern');
  assert((await page.inputValue('#prenom')) === 'jean-pierre', 'typed value kept');
  await page.selectOption('#sexe', 'M');
  await page.fill('#telephone', '06 12 34 56 78');
  await page.fill('#ville', 'saint-étienne');
  await submit(page);
  assert(/^\/patients\/patient\/\d+$/.test(new URL(page.url()).pathname), `after creation: ${page.url()}`);
  main = await page.textContent('main');
  assert(main.includes('Patient Jean-Pierre DUPUIS créé avec succès.'), `creation message: ${main}`);
  const patientPath = new URL(page.url()).pathname;

  // Found by search from the list, and opened from there.
  await page.goto(`${server.url}/patients/patients`);
  await page.fill('#q', 'dupu');
  await Promise.all([page.waitForLoadState('load'), page.press('#q', 'Enter')]);
  assert(new URL(page.url()).searchParams.get('q') === 'dupu', `search address: ${page.url()}`);
  await Promise.all([page.waitForURL((u) => u.pathname === patientPath), page.click(`#patients-table a[href="${patientPath}"]`)]);
  assert((await page.textContent('h1')).includes('Jean-Pierre DUPUIS'), 'patient page heading');
  assert((await page.textContent('#timeline')).includes("Aucun élément dans l'historique"), 'empty timeline');

  // Edited: an emptied phone is cleared, a new town written.
  await Promise.all([page.waitForURL((u) => u.pathname === `${patientPath}/edit`), page.click(`a[href="${patientPath}/edit"]`)]);
  assert((await page.inputValue('#ville')) === 'Saint-Étienne', 'stored town in title case');
  await page.fill('#telephone', '');
  await page.fill('#ville', 'lyon');
  await page.fill('#notes_internes', 'Préfère les rendez-vous du matin.');
  await submit(page);
  assert(new URL(page.url()).pathname === patientPath, `after edit: ${page.url()}`);
  main = await page.textContent('main');
  assert(main.includes('Patient Jean-Pierre DUPUIS modifié avec succès.'), 'edit message');
  assert(main.includes('Lyon') && main.includes('Préfère les rendez-vous du matin.'), 'new town and notes shown');
  assert(!main.includes('06 12 34 56 78'), 'phone cleared');

  // Archived (after the confirmation): gone from the active list, present among the archived ones.
  await submit(page, `form[action="${patientPath}/archive"] button`);
  assert(new URL(page.url()).pathname === '/patients/patients', `after archive: ${page.url()}`);
  assert((await page.textContent('main')).includes('Patient archivé avec succès.'), 'archive message');
  assert(!(await page.textContent('#patients-table')).includes('DUPUIS'), 'not among the active');
  await Promise.all([page.waitForLoadState('load'), page.click('a[href^="/patients/patients?status=archived"]')]);
  assert((await page.textContent('#patients-table')).includes('DUPUIS'), 'among the archived');

  // Restored from the archived list: back on its page, active again.
  await submit(page, `form[action="${patientPath}/restore"] button`);
  assert(new URL(page.url()).pathname === patientPath, `after restore: ${page.url()}`);
  assert((await page.textContent('main')).includes('Patient restauré avec succès.'), 'restore message');
  await page.goto(`${server.url}/patients/patients`);
  assert((await page.textContent('#patients-table')).includes('DUPUIS'), 'active again');
}, { install: 'patients' });
