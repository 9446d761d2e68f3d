// The administrator that bootstrap creates signs in through the real login page, lands on the start guide
// or the dashboard, and signs out, as an operator would after scripts/run.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the bootstrap administrator signs in through the login page and signs out', async ({ page, server, installation }) => {
  const { password, output: bootstrap } = installation;
  assert(bootstrap.includes('Administrateur créé: admin'), `bootstrap said: ${bootstrap}`);

  // A protected page sends the visitor to the login page, which brings it back afterwards.
  await page.goto(`${server.url}/auth/change_password`);
  assert(new URL(page.url()).pathname === '/auth/login', `went to ${page.url()}`);
  assert((await page.textContent('main')).includes('Veuillez vous connecter pour accéder à cette page.'), 'login message');

  // A wrong password first: the page says so and nobody is signed in.
  await page.fill('#username', 'admin');
  await page.fill('#password', 'pas le bon mot de passe');
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
  assert((await page.textContent('main')).includes('Nom d\'utilisateur/email ou mot de passe incorrect.'), 'failure message');

  await signIn(page, server.url, 'admin', password);
  const landed = new URL(page.url()).pathname;
  assert(['/parametres/guide-demarrage', '/dashboard'].includes(landed), `landed on ${landed}`);
  assert((await page.textContent('main')).includes('Bienvenue, Administrateur Système !'), 'welcome message');

  // Signed in: the own password page opens; the navigation offers the sign-out.
  await page.goto(`${server.url}/auth/change_password`);
  assert(new URL(page.url()).pathname === '/auth/change_password', `password page: ${page.url()}`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/auth/login'), page.click('a[href="/auth/logout"]')]);
  assert((await page.textContent('main')).includes('Vous avez été déconnecté avec succès.'), 'sign-out message');

  await page.goto(`${server.url}/auth/change_password`);
  assert(new URL(page.url()).pathname === '/auth/login', `after sign-out: ${page.url()}`);
}, { install: 'signin' });
