// A new assessment saves itself while typed: the first pause makes a draft and the page takes the draft's
// edit address; a reload finds what was typed, and later typing is saved into the same assessment.
import { withPage, assert, signIn, scaled } from './lib/harness.mjs';

async function api(page, method, path, body) {
  return page.evaluate(async ({ method, path, body }) => {
    const token = document.querySelector('meta[name="csrf-token"]').content;
    const res = await fetch(path, { method, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'X-CSRFToken': token },
      body: body === undefined ? undefined : JSON.stringify(body) });
    return { status: res.status, body: await res.json() };
  }, { method, path, body });
}

// Waits for the page's next autosave to be answered as saved, then for the page to say so.
async function saved(page) {
  const res = await page.waitForResponse((r) => r.url().endsWith('/autosave'), { timeout: scaled(15000) });
  assert(res.status() === 200, `autosave answered ${res.status()}: ${await res.text()}`);
  await page.waitForFunction(() => document.querySelector('.autosave-status').textContent.includes('Brouillon sauvegardé'));
}

await withPage('typing into a new assessment saves a draft that a reload finds', async ({ page, server, installation }) => {
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await signIn(page, server.url, 'admin', installation.password);

  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'roux');
  await page.fill('#prenom', 'anna');
  await page.fill('#date_naissance', '2015-03-01');
  await page.selectOption('#sexe', 'F');
  await Promise.all([page.waitForLoadState('load'), page.click('main button[type=submit][name=submit]')]);
  const patientId = new URL(page.url()).pathname.split('/').pop();
  assert(/^\d+$/.test(patientId), `patient created: ${page.url()}`);
  // The practice that bootstrap made has its default assessment types, "orthoptique" among them.
  const types = await api(page, 'GET', '/parametres/types-bilans/api');
  assert(types.body.types.some((t) => t.technical_name === 'orthoptique'), `default types: ${JSON.stringify(types.body)}`);

  await page.goto(`${server.url}/bilans/patient/${patientId}/nouveau`);
  const first = saved(page);
  await page.fill('#symptomes_visuels', 'Fatigue visuelle le soir');
  await first;
  const editPath = new URL(page.url()).pathname;
  assert(/^\/bilans\/bilan\/\d+\/modifier$/.test(editPath), `the page took the draft's address: ${page.url()}`);
  assert((await page.getAttribute('#bilan-form', 'action')).endsWith(editPath), 'the form posts to the draft');

  await page.reload();
  assert((await page.inputValue('#symptomes_visuels')) === 'Fatigue visuelle le soir', 'the draft holds the typed text');

  const second = saved(page);
  await page.fill('#symptomes_visuels', 'Fatigue visuelle et maux de tête');
  await second;
  await page.reload();
  assert((await page.inputValue('#symptomes_visuels')) === 'Fatigue visuelle et maux de tête', 'later typing saved');

  await page.goto(`${server.url}/bilans/patient/${patientId}/bilans`);
  const bilanId = editPath.split('/')[3];
  const links = await page.locator('a[href^="/bilans/bilan/"][title="Voir"]').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert(links.length === 1 && links[0] === `/bilans/bilan/${bilanId}`, `one assessment for the patient, not one per save: ${links}`);
  assert(pageErrors.length === 0, `script errors: ${pageErrors.join('; ')}`);
}, { install: 'autosave' });
