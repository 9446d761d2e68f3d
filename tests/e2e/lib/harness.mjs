// Starts the program on a free loopback port and a headless Chromium driven by playwright-core.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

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
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${output}`)), 20000);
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

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'qn-chromium-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context: browser,
    async close() { await browser.close(); rmSync(profile, { recursive: true, force: true }); },
  };
}

// Runs one browser test body and turns its outcome into the process status.
export async function run(name, body) {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    await body({ server, page: await browser.context.newPage() });
    console.log(`ok - ${name}`);
  } catch (err) {
    console.error(`not ok - ${name}\n${err.stack || err}\n--- server output ---\n${server.output()}`);
    process.exitCode = 1;
  } finally {
    await browser.close();
    await server.stop();
  }
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

// A fresh installation in a temporary folder: a SQLite database and in-memory sessions, bootstrapped with
// a random administrator password. Answers the folder, the environment its server needs, the database
// file, the password of `admin` and what bootstrap printed.
export function bootstrapInstallation(prefix) {
  const dir = mkdtempSync(join(tmpdir(), `qn-${prefix}-`));
  const database = join(dir, `${prefix}.sqlite3`);
  const env = { DATABASE_URL: `sqlite:///${database}`, SESSION_TYPE: 'memory' };
  const password = randomBytes(18).toString('base64url');
  const output = execFileSync(process.env.QN_BINARY, ['bootstrap'], {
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
  return { dir, env, database, password, output };
}

// Signs in through the login page and waits until the browser has left it.
export async function signIn(page, url, login, password) {
  await page.goto(`${url}/auth/login`);
  await page.fill('#username', login);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);
}
