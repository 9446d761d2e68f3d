// The offline script in a browser against the running program (CSRF protection on): a patient created
// while the network is away is queued in the page, handed to the server when the network comes back,
// replayed, and found in the refreshed snapshot.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, launchBrowser, assert } from './lib/harness.mjs';

const name = 'the offline script queues an action offline and has it replayed once back online';
const dir = mkdtempSync(join(tmpdir(), 'qn-offline-'));
const env = {
  DATABASE_URL: `sqlite:///${join(dir, 'offline.sqlite3')}`,
  SESSION_TYPE: 'memory',
};
const password = randomBytes(18).toString('base64url');
execFileSync(process.env.QN_BINARY, ['bootstrap'], {
  cwd: dir,
  env: {
    ...process.env,
    APP_CONFIG: 'testing',
    SECRET_KEY: 'e2e-secret-key-that-is-long-enough-0123456789',
    ...env,
    ADMIN_PASSWORD: password,
    SUPERADMIN_PASSWORD: randomBytes(18).toString('base64url'),
  },
});

const server = await startServer({ ...env, APP_CONFIG: 'development' });
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.goto(`${server.url}/auth/login`);
  await page.fill('#username', 'admin');
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);

  // A page that carries the CSRF token in its head.
  await page.goto(`${server.url}/parametres/contacts`);
  await page.addScriptTag({ url: '/static/js/offline-sync.js' });
  await page.waitForFunction(() => window.QuillarionOffline !== undefined);

  await browser.context.setOffline(true);
  await page.waitForFunction(() => !window.QuillarionOffline.isOnline());
  const queued = await page.evaluate(() => window.QuillarionOffline.queueAction('create', 'patients', {
    nom: 'durand', prenom: 'zoé', date_naissance: '1990-01-02', sexe: 'F',
  }));
  assert(queued === 1, `queued ${queued}`);
  assert(await page.evaluate(() => window.QuillarionOffline.pendingCount()) === 1, 'kept while offline');

  const done = page.evaluate(() => new Promise((resolve) => {
    document.addEventListener('quillarion:sync:done', (e) => resolve(e.detail), { once: true });
  }));
  await browser.context.setOffline(false);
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
  console.log(`ok - ${name}`);
} catch (err) {
  console.error(`not ok - ${name}\n${err.stack || err}\n--- server output ---\n${server.output()}`);
  process.exitCode = 1;
} finally {
  await browser.close();
  await server.stop();
  rmSync(dir, { recursive: true, force: true });
}
