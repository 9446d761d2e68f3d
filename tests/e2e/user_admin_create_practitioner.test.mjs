// The bootstrap administrator creates a practitioner through the user administration pages, and the
// practitioner signs in with the password chosen there and opens her patients to a colleague.
import { randomBytes } from 'node:crypto';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('an administrator creates a practitioner who then signs in and shares her patients', async ({ page, server, installation }) => {
  const { password: adminPassword } = installation;
  await signIn(page, server.url, 'admin', adminPassword);

  await page.goto(`${server.url}/auth/users`);
  assert((await page.textContent('h1')).includes('Gestion des utilisateurs'), 'list title');
  await Promise.all([page.waitForURL((u) => u.pathname === '/auth/user/create'), page.click('a[href="/auth/user/create"]')]);

  const practitionerPassword = 'cabinet-' + randomBytes(6).toString('hex');
  await page.fill('#username', 'jmartin');
  await page.fill('#email', 'j.martin@cabinet.fr');
  await page.fill('#first_name', 'Jeanne');
  await page.fill('#last_name', 'Martin');
  await page.fill('#password', practitionerPassword);
  await page.fill('#confirm_password', practitionerPassword);
  await page.selectOption('#role', { label: 'Praticien(ne)' });
  await page.fill('#numero_rpps', '10001234567');
  await Promise.all([page.waitForURL((u) => u.pathname === '/auth/users'), page.click('button[type=submit]')]);
  const list = await page.textContent('main');
  assert(list.includes('Utilisateur Jeanne Martin créé avec succès.'), `creation message: ${list}`);
  assert(list.includes('j.martin@cabinet.fr'), 'the new user is listed');

  await Promise.all([page.waitForURL((u) => u.pathname === '/auth/login'), page.click('a[href="/auth/logout"]')]);
  await signIn(page, server.url, 'jmartin', practitionerPassword);
  assert((await page.textContent('main')).includes('Bienvenue, Jeanne Martin !'), 'the practitioner is welcomed');

  // A practitioner administers the practice too: the list opens for her.
  await page.goto(`${server.url}/auth/users`);
  assert(new URL(page.url()).pathname === '/auth/users', `list for the practitioner: ${page.url()}`);

  // She opens her patients to the administrator from the sharing page; the page reloads from the API.
  await page.goto(`${server.url}/parametres/partage-praticien`);
  const row = page.locator('#sharing-colleagues tr[data-colleague]');
  await row.first().waitFor();
  assert((await row.count()) === 1, 'one colleague: the administrator');
  await row.first().locator('input[type=checkbox]').first().check();
  await page.locator('#sharing-status .alert-success').waitFor();
  assert((await page.textContent('#sharing-status')).includes('Permissions mises à jour'), 'grant saved');
  await page.reload();
  await row.first().waitFor();
  assert(await row.first().locator('input[type=checkbox]').first().isChecked(), 'the grant shows after a reload');
}, { install: 'users' });
