// A practitioner enters her Pro Santé Connect client identifiers on the e-mail settings page and signs in
// through the fake identity provider that scripts/test starts: the provider sends the browser back, the
// program exchanges the code and lands on the settings page with the success message.
import { randomBytes } from 'node:crypto';
import { withPage, assert, signIn } from './lib/harness.mjs';

const provider = process.env.QN_TEST_PSC_URL;
const providerCa = process.env.QN_TEST_PSC_CA_FILE;

await withPage('a practitioner signs in with Pro Santé Connect and her MSSanté account is configured', async ({ page, server, installation }) => {
  assert(provider && providerCa, 'the fake identity provider is not started (run through scripts/test)');
  await signIn(page, server.url, 'admin', installation.password);

  // The MSSanté account belongs to a practitioner: the administrator creates one.
  await page.goto(`${server.url}/auth/user/create`);
  const password = 'cabinet-' + randomBytes(6).toString('hex');
  await page.fill('#username', 'cdurand');
  await page.fill('#email', 'c.durand@cabinet.fr');
  await page.fill('#first_name', 'Claire');
  await page.fill('#last_name', 'Durand');
  await page.fill('#password', password);
  await page.fill('#confirm_password', password);
  await page.selectOption('#role', { label: 'Praticien(ne)' });
  await page.fill('#numero_rpps', '10001234568');
  await Promise.all([page.waitForURL((u) => u.pathname === '/auth/users'), page.click('button[type=submit]')]);
  await Promise.all([page.waitForURL((u) => u.pathname === '/auth/login'), page.click('a[href="/auth/logout"]')]);
  await signIn(page, server.url, 'cdurand', password);

  await page.goto(`${server.url}/parametres/email`);
  assert(await page.locator('#psc-login').count() === 0, 'no sign-in link before the identifiers are saved');
  await page.selectOption('#auth_mode', 'oauth2');
  await page.fill('#psc_client_id', 'quillarion-e2e');
  await page.fill('#psc_client_secret', 'secret-' + randomBytes(8).toString('hex'));
  await Promise.all([page.waitForLoadState('load'), page.click('button[name=action][value=save]')]);
  assert((await page.textContent('main')).includes('Configuration MSSanté sauvegardée avec succès.'), 'identifiers saved');

  // Out to the provider and back through the callback.
  const left = page.waitForRequest((r) => r.url().startsWith(`${provider}/auth/realms/esante-wallet/`));
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/parametres/email' && u.origin === server.url),
    page.click('#psc-login'),
  ]);
  const authorize = new URL((await left).url());
  assert(authorize.searchParams.get('client_id') === 'quillarion-e2e', `authorization query: ${authorize.search}`);
  assert(authorize.searchParams.get('redirect_uri') === `${server.url}/parametres/mssante/oauth/callback`,
    `redirect_uri: ${authorize.searchParams.get('redirect_uri')}`);
  const shown = await page.textContent('main');
  assert(shown.includes('Connexion Pro Santé Connect réussie ! Votre compte MSSanté est maintenant configuré.'),
    `callback message: ${shown}`);
  // The account now holds the address the provider's userinfo gave.
  assert(await page.inputValue('#smtp_user') === 'lea.martin@test.mssante.fr', 'address from userinfo');
}, {
  install: 'psc',
  env: { PSC_BASE_URL: provider || '', PSC_CA_FILE: providerCa || '' },
  // The browser only follows the provider's redirect; the program checks the provider's certificate.
  browser: { ignoreHTTPSErrors: true },
});
