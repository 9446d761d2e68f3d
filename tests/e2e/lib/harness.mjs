// Starts the program on a free loopback port and a headless Chromium driven by playwright-core.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

// A nominal time limit stretched by QN_TEST_TIME_SCALE (1 when unset), the factor scripts/test gives every
// limit of the suite.
export function scaled(ms) {
  const scale = Number(process.env.QN_TEST_TIME_SCALE || 1);
  return Math.round(ms * (Number.isFinite(scale) && scale >= 1 && scale <= 100 ? scale : 1));
}

export async function startServer(extraEnv = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qn-e2e-'));
  const env = {
    ...process.env,
    APP_CONFIG: 'testing',
    SECRET_KEY: 'e2e-secret-key-that-is-long-enough-0123456789',
    DATABASE_URL: process.env.QN_TEST_PG_URL || `sqlite:///${dir}/e2e.sqlite3`,
    REDIS_URL: process.env.QN_TEST_REDIS_URL || 'redis://127.0.0.1:6379/0',
    CACHE_REDIS_URL: process.env.QN_TEST_REDIS_URL || 'redis://127.0.0.1:6379/0',
    ...extraEnv,
  };
  const child = spawn(process.env.QN_BINARY, ['serve', '--host', '127.0.0.1', '--port', '0'], {
    env, cwd: dir, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const url = await new Promise((resolve, reject) => {
    const limit = scaled(20000);
    const timer = setTimeout(() => reject(new Error(`server did not print its address within ${limit} ms:\n${output}`)), limit);
    const onData = (chunk) => {
      output += chunk.toString();
      const m = output.match(/Listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited with ${code}:\n${output}`)); });
  });
  return {
    url,
    output: () => output,
    async stop() {
      child.removeAllListeners('exit');
      child.kill('SIGTERM');
      await new Promise((r) => child.once('exit', r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// `options` go to the browser context as playwright-core takes them (ignoreHTTPSErrors for a fake's
// certificate, say).
export async function launchBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'qn-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    ...options,
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Playwright's own limits (actions, waits, navigations) follow the suite's time scale.
  browser.setDefaultTimeout(scaled(30000));
  browser.setDefaultNavigationTimeout(scaled(30000));
  return {
    context: browser,
    async close() { await browser.close(); rmSync(profile, { recursive: true, force: true }); },
  };
}

// Runs one browser test and turns its outcome into the process status. With `install`, on a fresh
// bootstrapped installation of that name (`prepare` may write into it before the server starts);
// otherwise in a scratch folder. `env` (an object, or a function of { dir, installation }) goes to the
// server; `browser: false` runs without one, `browser: {...}` gives the browser context those options. The body gets { page, server, dir, installation }. A failure
// prints the error, where the page's screenshot is and the server's output; everything opened is closed
// and removed whatever happened.
export async function withPage(name, body, { install, prepare, env = {}, browser: wanted = true } = {}) {
  const installation = install ? bootstrapInstallation(install) : null;
  const dir = installation ? installation.dir : mkdtempSync(join(tmpdir(), 'qn-e2e-work-'));
  let server = null;
  let browser = null;
  let page = null;
  try {
    if (prepare) await prepare(installation);
    const extra = typeof env === 'function' ? env({ dir, installation }) : env;
    server = await startServer({ ...(installation ? installation.env : {}), ...extra });
    if (wanted) {
      browser = await launchBrowser(typeof wanted === 'object' ? wanted : {});
      page = await browser.context.newPage();
    }
    await body({ page, server, dir, installation });
    console.log(`ok - ${name}`);
  } catch (err) {
    const shot = page ? await screenshot(page, name) : '';
    console.error(`not ok - ${name}\n${err.stack || err}${shot}\n--- server output ---\n${server ? server.output() : ''}`);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
    if (server) await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// The page as it was when the test failed, under QN_E2E_ARTIFACTS (the system's temporary folder by
// default); answers the line that says where, or why there is none.
async function screenshot(page, name) {
  const folder = process.env.QN_E2E_ARTIFACTS || tmpdir();
  const file = join(folder, `qn-e2e-${name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 80)}-${process.pid}.png`);
  try {
    mkdirSync(folder, { recursive: true });
    await page.screenshot({ path: file, fullPage: true });
    return `\nscreenshot: ${file}`;
  } catch (err) {
    return `\nno screenshot: ${err.message}`;
  }
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// A fresh installation in a temporary folder: a SQLite database and in-memory sessions, bootstrapped with
// a random administrator password. Answers the folder, the environment its server needs, the database
// file, the passwords of `admin` and `superadmin` and what bootstrap printed.
export function bootstrapInstallation(prefix) {
  const dir = mkdtempSync(join(tmpdir(), `qn-${prefix}-`));
  const database = join(dir, `${prefix}.sqlite3`);
  const env = { DATABASE_URL: `sqlite:///${database}`, SESSION_TYPE: 'memory' };
  const password = randomBytes(18).toString('base64url');
  const superPassword = randomBytes(18).toString('base64url');
  const output = execFileSync(process.env.QN_BINARY, ['bootstrap'], {
    cwd: dir,
    env: {
      ...process.env,
      APP_CONFIG: 'testing',
      SECRET_KEY: 'e2e-secret-key-that-is-long-enough-0123456789',
      ...env,
      ADMIN_PASSWORD: password,
      SUPERADMIN_PASSWORD: superPassword,
    },
  }).toString();
  return { dir, env, database, password, superPassword, output };
}

// Signs in through the login page and waits until the browser has left it.
export async function signIn(page, url, login, password) {
  await page.goto(`${url}/auth/login`);
  await page.fill('#username', login);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);
}

// A database of the Redis server at `serverUrl` held for this test alone, taken as the C++ suites take
// theirs (tests/support/redis_lease.cpp: a "qn-test-lease:<n>" key on database 0, with an expiry so that
// a crashed test gives it back) and emptied first. Answers its address and `release()`.
export function leaseRedisDatabase(serverUrl) {
  const { hostname, port } = new URL(serverUrl);
  const cli = (db, ...args) =>
    execFileSync('redis-cli', ['-h', hostname, '-p', port || '6379', '-n', String(db), '--raw', ...args],
      { encoding: 'utf8' }).trim();
  const databases = Number(cli(0, 'CONFIG', 'GET', 'databases').split('\n').pop()) || 16;
  const token = `${process.pid}:${randomBytes(8).toString('hex')}`;
  const deadline = Date.now() + scaled(60000);
  for (;;) {
    for (let db = 1; db < databases; db++) {
      const key = `qn-test-lease:${db}`;
      if (cli(0, 'SET', key, token, 'EX', '600', 'NX') === 'OK') {
        cli(db, 'FLUSHDB');
        return {
          url: `redis://${hostname}:${port || '6379'}/${db}`,
          release() {
            if (cli(0, 'GET', key) === token) cli(0, 'DEL', key);
          },
        };
      }
    }
    if (Date.now() > deadline) throw new Error('no free Redis database to lease');
    execFileSync('sleep', ['0.05']);
  }
}
