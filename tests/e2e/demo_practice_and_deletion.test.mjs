// The super-administrator makes the training practice with its practitioner, fills it from the practice list
// with invented data, the practitioner opens one of its patients, then the practice is deleted by typing its
// name again.
import { withPage, assert, signIn } from './lib/harness.mjs';

const clickTo = (page, path, selector) =>
  Promise.all([page.waitForURL((u) => u.pathname === path), page.click(selector)]);

await withPage('the demo practice is filled with invented data and deleted by its name', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'superadmin', installation.superPassword);
  // The training practice made first with a practitioner of its own, whom the trainees sign in as.
  await page.goto(`${server.url}/superadmin/dashboard`);
  await clickTo(page, '/superadmin/cabinets', 'nav a:has-text("Cabinets")');
  await clickTo(page, '/superadmin/cabinets/create-with-admin', 'main a:has-text("Nouveau cabinet avec praticien")');
  await page.fill('#cabinet_nom', 'Cabinet Démo Formation');
  await page.selectOption('#cabinet_specialty_id', { label: 'Orthoptie' });
  await page.fill('#admin_username', 'formatrice');
  await page.fill('#admin_email', 'formatrice@formation.test');
  await page.fill('#admin_password', 'formation-2026');
  await page.fill('#admin_first_name', 'Claire');
  await page.fill('#admin_last_name', 'Formatrice');
  await clickTo(page, '/superadmin/cabinets', '#cabinet-admin-form button[type=submit]');

  await clickTo(page, '/superadmin/cabinets/create-demo', 'main a:has-text("Cabinet de formation")');
  assert((await page.inputValue('#patients_count')) === '15', 'fifteen patients by default');
  await page.fill('#patients_count', '4');
  await page.fill('#tag', 'atelier');
  await clickTo(page, '/superadmin/cabinets', '#cabinet-demo-form button[type=submit]');
  const flashed = await page.textContent('main');
  assert(flashed.includes('Données de formation générées pour "Cabinet Démo Formation" avec 4 patients'), `flash: ${flashed}`);
  const id = await page.locator('#cabinets tr', { hasText: 'Cabinet Démo Formation' }).getAttribute('data-cabinet');

  // The practitioner finds the invented patients and opens one, with its assessments.
  await page.context().clearCookies();
  await signIn(page, server.url, 'formatrice', 'formation-2026');
  await page.goto(`${server.url}/dashboard`);
  await clickTo(page, '/patients/patients', 'nav a:has-text("Patients")');
  const links = page.locator('table tbody tr td:first-child a');
  assert((await links.count()) === 4, `four patients listed: ${await links.count()}`);
  const name = (await links.first().textContent()).trim();
  await Promise.all([page.waitForURL((u) => /^\/patients\/patient\/\d+$/.test(u.pathname)), links.first().click()]);
  const heading = await page.textContent('h1');
  const [nom] = name.split(' ');
  assert(heading.includes(nom), `the patient's page: ${heading} for ${name}`);
  assert(/[Bb]ilan/.test(await page.textContent('main')), 'its assessments are shown');

  // Deleted by its name, typed again; a wrong name deletes nothing.
  await page.context().clearCookies();
  await signIn(page, server.url, 'superadmin', installation.superPassword);
  await page.goto(`${server.url}/superadmin/cabinets`);
  await clickTo(page, `/superadmin/cabinets/${id}/view`, `#cabinets tr[data-cabinet="${id}"] a:has-text("Cabinet Démo Formation")`);
  await page.fill('#confirmation_nom', 'Cabinet Demo');
  await clickTo(page, '/superadmin/cabinets', '#suppression-cabinet button[type=submit]');
  assert((await page.textContent('main')).includes('Le nom saisi ne correspond pas au cabinet.'), 'a wrong name is refused');
  assert(await page.locator(`#cabinets tr[data-cabinet="${id}"]`).count() === 1, 'still listed');
  await clickTo(page, `/superadmin/cabinets/${id}/view`, `#cabinets tr[data-cabinet="${id}"] a:has-text("Cabinet Démo Formation")`);
  await page.fill('#confirmation_nom', 'Cabinet Démo Formation');
  await clickTo(page, '/superadmin/cabinets', '#suppression-cabinet button[type=submit]');
  const done = await page.textContent('main');
  assert(done.includes('Cabinet "Cabinet Démo Formation" supprimé avec succès!'), `deleted: ${done}`);
  assert(done.includes('Données supprimées: 1 utilisateurs, 4 patients'), `summary: ${done}`);
  assert(await page.locator(`#cabinets tr[data-cabinet="${id}"]`).count() === 0, 'no longer listed');
}, { install: 'superadmin' });
