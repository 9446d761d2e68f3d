// A secretary, who reaches neither the settings nor the users page, changes her own password from
// « Mot de passe » in the header: a wrong current password changes nothing, the new one then signs her in and
// the old one no longer does.
import { randomBytes } from 'node:crypto';
import { withPage, assert, signIn } from './lib/harness.mjs';

const submit = async (page, selector) => Promise.all([page.waitForEvent('load'), page.click(selector)]);

await withPage('a secretary changes her own password from the header menu', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  const first = 'Accueil-' + randomBytes(6).toString('hex');
  await page.goto(`${server.url}/auth/user/create`);
  await page.fill('#username', 'accueil');
  await page.fill('#email', 'accueil@cabinet.fr');
  await page.fill('#first_name', 'Sophie');
  await page.fill('#last_name', 'Accueil');
  await page.fill('#password', first);
  await page.fill('#confirm_password', first);
  await page.selectOption('#role', { label: 'Secrétaire' });
  await submit(page, 'main button[type=submit]');
  assert((await page.textContent('main')).includes('Sophie Accueil'), `secretary created: ${await page.textContent('main')}`);

  await page.context().clearCookies();
  await signIn(page, server.url, 'accueil', first);
  assert(await page.locator('nav a[href="/parametres/praticien"]').count() === 0, 'no settings in her menu');
  const link = page.locator('nav a[href="/auth/change_password"]');
  assert((await link.textContent()).trim() === 'Mot de passe', `menu entry: ${await link.textContent()}`);
  await Promise.all([page.waitForEvent('load'), link.click()]);
  assert(new URL(page.url()).pathname === '/auth/change_password', `opened: ${page.url()}`);
  assert((await page.textContent('h1')).includes('Changer le mot de passe'), 'the password page');

  const second = 'Nouveau-' + randomBytes(6).toString('hex');
  const change = async (current) => {
    await page.fill('#current_password', current);
    await page.fill('#new_password', second);
    await page.fill('#confirm_password', second);
    await submit(page, 'main button[type=submit]');
  };
  await change('pas-le-bon-mot-de-passe');
  assert((await page.textContent('.flash-stack')).includes('Mot de passe actuel incorrect.'), await page.textContent('main'));
  await change(first);
  assert(new URL(page.url()).pathname === '/dashboard', `after the change: ${page.url()}`);
  assert((await page.textContent('.flash-stack')).includes('Votre mot de passe a été modifié avec succès.'), 'success shown');

  // Signed out, the old password is refused and the new one opens her dashboard.
  await page.goto(`${server.url}/auth/logout`);
  await page.fill('#username', 'accueil');
  await page.fill('#password', first);
  await submit(page, 'button[type=submit]');
  assert(new URL(page.url()).pathname === '/auth/login', `old password refused: ${page.url()}`);
  await signIn(page, server.url, 'accueil', second);
  assert(new URL(page.url()).pathname === '/dashboard', `new password: ${page.url()}`);
}, { install: 'own-password' });
