// The administrator that bootstrap creates signs in through the real login page, lands on the start guide
// or the dashboard, and signs out, as an operator would after scripts/run.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, launchBrowser, assert } from './lib/harness.mjs';

const name = 'the bootstrap administrator signs in through the login page and signs out';
const dir = mkdtempSync(join(tmpdir(), 'qn-signin-'));
const env = {
  DATABASE_URL: `sqlite:///${join(dir, 'signin.sqlite3')}`,
  SESSION_TYPE: 'memory',
};
const password = randomBytes(18).toString('base64url');
const bootstrap = execFileSync(process.env.QN_BINARY, ['bootstrap'], {
  cwd: dir,
  env: {
    ...process.env,
    APP_CONFIG: 'testing',
    SECRET_KEY: 'e2e-secret-key-that-is-long-enough-0123456789',
    ...env,
    ADMIN_PASSWORD: password,
    SUPERADMIN_PASSWORD: randomBytes(18).toString('base64url'),
  },
}).toString();

const server = await startServer(env);
const browser = await launchBrowser();
try {
  assert(bootstrap.includes('Administrateur créé: admin'), `bootstrap said: ${bootstrap}`);
  const page = await browser.context.newPage();

  // A protected page sends the visitor to the login page, which brings it back afterwards.
  await page.goto(`${server.url}/auth/change_password`);
  assert(new URL(page.url()).pathname === '/auth/login', `went to ${page.url()}`);
  assert((await page.textContent('main')).includes('Veuillez vous connecter pour accéder à cette page.'), 'login message');

  // A wrong password first: the page says so and nobody is signed in.
  await page.fill('#username', 'admin');
  await page.fill('#password', 'pas le bon mot de passe');
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
  assert((await page.textContent('main')).includes('Nom d\'utilisateur/email ou mot de passe incorrect.'), 'failure message');

  await page.goto(`${server.url}/auth/login`);
  await page.fill('#username', 'admin');
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);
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
  console.log(`ok - ${name}`);
} catch (err) {
  console.error(`not ok - ${name}\n${err.stack || err}\n--- server output ---\n${server.output()}`);
  process.exitCode = 1;
} finally {
  await browser.close();
  await server.stop();
  rmSync(dir, { recursive: true, force: true });
}
