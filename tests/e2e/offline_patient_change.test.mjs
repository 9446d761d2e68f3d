// Offline mode from the pages themselves: every signed-in page carries the CSRF token and the offline
// script; a patient's edit form sent while the network is away keeps only the changed fields, and the
// change reaches the record once the network is back.
import { withPage, assert, signIn } from './lib/harness.mjs';

const submit = async (page) =>
  Promise.all([page.waitForLoadState('load'), page.click('main button[type=submit][name=submit]')]);

await withPage('a patient changed offline from its edit page is saved once back online', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);

  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'martin');
  await page.fill('#prenom', 'léa');
  await page.fill('#date_naissance', '1979-11-02');
  await page.selectOption('#sexe', 'F');
  await page.fill('#ville', 'lyon');
  await submit(page);
  const patientPath = new URL(page.url()).pathname;
  assert(/^\/patients\/patient\/\d+$/.test(patientPath), `after creation: ${page.url()}`);

  await page.goto(`${server.url}${patientPath}/edit`);
  const token = await page.getAttribute('meta[name="csrf-token"]', 'content');
  assert(token && token.length > 20, `CSRF meta tag: ${token}`);
  await page.waitForFunction(() => window.QuillarionOffline !== undefined);
  assert(await page.isHidden('#offline-banner'), 'no banner while online');

  await page.context().setOffline(true);
  await page.waitForFunction(() => !window.QuillarionOffline.isOnline());
  assert(await page.isVisible('#offline-banner'), 'banner once offline');
  await page.fill('#ville', 'grenoble');
  await page.fill('#telephone', '04 76 00 00 00');
  await page.click('main button[type=submit][name=submit]');
  assert(new URL(page.url()).pathname === `${patientPath}/edit`, `stayed on the form: ${page.url()}`);
  assert(await page.evaluate(() => window.QuillarionOffline.pendingCount()) === 1, 'one action kept');
  const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('quillarion.offline.queue')));
  assert(kept[0].action_type === 'update' && kept[0].table_name === 'patients'
    && kept[0].record_id === Number(patientPath.split('/').pop())
    && JSON.stringify(kept[0].data) === JSON.stringify({ ville: 'grenoble', telephone: '04 76 00 00 00' }),
  `kept action: ${JSON.stringify(kept)}`);
  assert((await page.textContent('#offline-banner')).includes('modification gardée'), 'banner says it was kept');

  const done = page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('quillarion:sync:done', (e) => resolve(e.detail), { once: true });
  }));
  await page.context().setOffline(false);
  const result = await done;
  assert(result.actions.synced === 1 && result.actions.errors === 0, `replay ${JSON.stringify(result.actions)}`);
  await page.waitForFunction(() => document.querySelector('#offline-banner').textContent.includes('synchronisées'));
  assert(await page.evaluate(() => window.QuillarionOffline.pendingCount()) === 0, 'queue emptied');

  await page.goto(`${server.url}${patientPath}`);
  const main = await page.textContent('main');
  assert(main.includes('Grenoble') && main.includes('04 76 00 00 00'), `record changed: ${main}`);
  assert(!main.includes('Lyon'), 'former town replaced');
}, { install: 'offline-edit' });
