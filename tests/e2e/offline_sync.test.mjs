// The offline script in a browser against the running program (CSRF protection on): a patient created
// while the network is away is queued in the page, handed to the server when the network comes back,
// replayed, and found in the refreshed snapshot.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the offline script queues an action offline and has it replayed once back online', async ({ page, server, installation }) => {
  const { password } = installation;
  await signIn(page, server.url, 'admin', password);

  // A page that carries the CSRF token in its head.
  await page.goto(`${server.url}/parametres/contacts`);
  await page.addScriptTag({ url: '/static/js/offline-sync.js' });
  await page.waitForFunction(() => window.QuillarionOffline !== undefined);

  await page.context().setOffline(true);
  await page.waitForFunction(() => !window.QuillarionOffline.isOnline());
  const queued = await page.evaluate(() => window.QuillarionOffline.queueAction('create', 'patients', {
    nom: 'durand', prenom: 'zoé', date_naissance: '1990-01-02', sexe: 'F',
  }));
  assert(queued === 1, `queued ${queued}`);
  assert(await page.evaluate(() => window.QuillarionOffline.pendingCount()) === 1, 'kept while offline');

  const done = page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('quillarion:sync:done', (e) => resolve(e.detail), { once: true });
  }));
  await page.context().setOffline(false);
  const result = await done;
  assert(result.actions.synced === 1 && result.actions.errors === 0, `replay ${JSON.stringify(result.actions)}`);
  assert(await page.evaluate(() => window.QuillarionOffline.pendingCount()) === 0, 'queue emptied');

  const rows = await page.evaluate(async () => {
    await window.QuillarionOffline.refreshSnapshots();
    const data = await window.QuillarionOffline.getOfflineData('patients');
    return data.data;
  });
  assert(rows.length === 1 && rows[0].nom === 'DURAND' && rows[0].prenom === 'Zoé',
    `snapshot ${JSON.stringify(rows)}`);

  const status = await page.evaluate(async () => (await (await fetch('/api/sync/status')).json()).data);
  assert(status.is_online === true, 'marked online');
}, { install: 'offline', env: { APP_CONFIG: 'development' } });
