// The super-administrator makes the training practice alone (its only account is the generator's, switched
// off, with no known password), follows the demo page's words to open it from the practice's users page:
// switches the account on, gives it a password, and signs in with it to find the invented patients.
import { withPage, assert, signIn } from './lib/harness.mjs';

const clickTo = (page, path, selector) =>
  Promise.all([page.waitForURL((u) => u.pathname === path), page.click(selector)]);

await withPage('the demo practice is opened through its account\'s password reset', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'superadmin', installation.superPassword);
  await page.goto(`${server.url}/superadmin/cabinets`);
  await clickTo(page, '/superadmin/cabinets/create-demo', 'main a:has-text("Cabinet de formation")');
  const howTo = await page.textContent('#demo-how-to-open');
  assert(howTo.includes('« Activer » ce compte') && howTo.includes('« Mot de passe »'), `the page says how: ${howTo}`);
  await page.fill('#patients_count', '3');
  await page.fill('#tag', 'ouverture');
  await clickTo(page, '/superadmin/cabinets', '#cabinet-demo-form button[type=submit]');
  const id = await page.locator('#cabinets tr', { hasText: 'Cabinet Démo Formation' }).getAttribute('data-cabinet');

  // From the practice list to its users: the generator's account, switched off.
  await clickTo(page, `/superadmin/cabinets/${id}/users`,
    `#cabinets tr[data-cabinet="${id}"] a:has-text("Utilisateurs")`);
  const row = page.locator('#cabinet-users tr[data-user="ortho_seed_ouverture"]');
  assert((await row.textContent()).includes('Inactif'), 'the account starts switched off');
  await row.locator('button:has-text("Activer")').click();
  await page.locator('.alert-success', { hasText: 'Utilisateur "ortho_seed_ouverture" activé avec succès!' }).waitFor();
  assert((await row.textContent()).includes('Actif'), 'switched on');

  // Its password, set from the same row; the page goes back to this practice's users.
  await Promise.all([page.waitForURL((u) => u.pathname.endsWith('/reset_password')),
    row.locator('a:has-text("Mot de passe")').click()]);
  await page.fill('#new_password', 'demo-formation-2026');
  await page.fill('#confirm_password', 'demo-formation-2026');
  await clickTo(page, `/superadmin/cabinets/${id}/users`, 'main button[type=submit]');
  assert((await page.textContent('main')).includes('Mot de passe réinitialisé pour Orthoptiste Seed.'),
    `flash: ${await page.textContent('main')}`);

  // The trainer signs in with it and finds the invented patients.
  await page.context().clearCookies();
  await signIn(page, server.url, 'ortho_seed_ouverture', 'demo-formation-2026');
  await clickTo(page, '/patients/patients', 'nav a:has-text("Patients")');
  const links = page.locator('table tbody tr td:first-child a');
  assert((await links.count()) === 3, `three patients listed: ${await links.count()}`);
}, { install: 'superadmin' });
