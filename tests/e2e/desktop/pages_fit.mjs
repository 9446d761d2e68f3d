// Run by the desktop suite (tests/desktop/ai_settings_browser_test.cpp) against the desktop edition's
// loopback server, the run's token sent with every request as the window sends it: the first-run page makes
// the practice; its administrator and a secretary, each in a 1280 × 800 window, reach from their home page
// only pages no wider than the window and no link that refuses.
// Environment: QN_DESKTOP_URL, QN_DESKTOP_TOKEN.
import { launchBrowser, assert } from '../lib/harness.mjs';
import { crawl, WIDTH } from '../lib/crawl.mjs';

const url = process.env.QN_DESKTOP_URL;
const password = 'mot-de-passe-du-port-2026';
const submit = async (page, selector) => Promise.all([page.waitForEvent('load'), page.click(selector)]);

async function signIn(page, login) {
  await page.goto(`${url}/auth/login`);
  await page.fill('#username', login);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);
}

const browser = await launchBrowser({ extraHTTPHeaders: { 'X-Quillarion-Desktop': process.env.QN_DESKTOP_TOKEN } });
let failed = false;
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: WIDTH, height: 800 });

  await page.goto(`${url}/desktop/setup`);
  await page.fill('#cabinet', 'Cabinet du Port');
  await page.fill('#first_name', 'Anne');
  await page.fill('#last_name', 'Kerouac');
  await page.fill('#email', 'anne@cabinet-du-port.fr');
  await page.fill('#password', password);
  await page.fill('#confirm', password);
  await Promise.all([page.waitForURL((u) => u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);
  await signIn(page, 'anne@cabinet-du-port.fr');

  // A secretary from the users page, and a patient with its page.
  await page.goto(`${url}/auth/user/create`);
  await page.fill('#username', 'accueil');
  await page.fill('#email', 'accueil@cabinet-du-port.fr');
  await page.fill('#first_name', 'Sophie');
  await page.fill('#last_name', 'Accueil');
  await page.fill('#password', password);
  await page.fill('#confirm_password', password);
  await page.selectOption('#role', { label: 'Secrétaire' });
  await submit(page, 'main button[type=submit]');
  assert((await page.textContent('main')).includes('Sophie Accueil'), `secretary created: ${await page.textContent('main')}`);
  await page.goto(`${url}/patients/patient/create`);
  await page.fill('#nom', 'Largeur');
  await page.fill('#prenom', 'Jeanne');
  await page.fill('#date_naissance', '2015-04-02');
  await page.selectOption('#sexe', 'F');
  await submit(page, 'main button[type=submit][name=submit]');
  assert(/\/patients\/patient\/\d+$/.test(new URL(page.url()).pathname), `patient page: ${page.url()}`);

  // The pages each role's menus must lead to, whatever else its crawl finds.
  const menus = ['/dashboard', '/patients/patients', '/planning/', '/auth/change_password'];
  const mustReach = {
    administrateur: [...menus, '/bilans/', '/reeducation/seances', '/comptabilite/', '/taches/', '/auth/users',
                     '/parametres/praticien', '/parametres/email', '/parametres/types-bilans'],
    secretaire: menus,
  };
  const problems = [];
  const report = [];
  for (const [login, role] of [[null, 'administrateur'], ['accueil', 'secretaire']]) {
    if (login) {
      await page.context().clearCookies();
      await signIn(page, login);
    }
    const found = await crawl(page, url, '/dashboard', role);
    report.push(`${role}: ${found.visited} pages`);
    problems.push(...found.problems);
    const missed = mustReach[role].filter((path) => !found.reached.has(path));
    if (missed.length) problems.push(`${role}: no menu leads to ${missed.join(', ')}`);
  }
  console.log(report.join('\n'));
  assert(problems.length === 0, `\n${problems.join('\n')}`);
} catch (err) {
  console.error(err);
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
