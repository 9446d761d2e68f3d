import { readFileSync } from 'node:fs';
import { withPage, assert } from './lib/harness.mjs';

await withPage('pages and static files travel through the real server with their headers', async ({ server, page }) => {
  const res = await page.goto(`${server.url}/patients/999`);
  assert(res.status() === 404, `status ${res.status()}`);
  const h = res.headers();
  assert(h['x-content-type-options'] === 'nosniff', `nosniff: ${h['x-content-type-options']}`);
  assert(h['referrer-policy'] === 'same-origin', `referrer: ${h['referrer-policy']}`);
  assert(h['cache-control'] === 'no-cache, no-store, must-revalidate', `cache: ${h['cache-control']}`);
  assert(!('strict-transport-security' in h), 'HSTS over plain HTTP');

  // A style sheet installed by the set-up script, served from memory by the static layer.
  const css = await page.request.get(`${server.url}/static/css/fontawesome.all.min.css?v=5`);
  assert(css.status() === 200, `static status ${css.status()}`);
  assert(css.headers()['content-type'].startsWith('text/css'), `type ${css.headers()['content-type']}`);
  assert(css.headers()['cache-control'] === 'public, max-age=31536000, immutable', `static cache ${css.headers()['cache-control']}`);
  // Compressed once at start-up: a client that accepts brotli gets it, and the body reads back to the file.
  assert(css.headers()['content-encoding'] === 'br', `static coding ${css.headers()['content-encoding']}`);
  assert(css.headers()['vary'] === 'Accept-Encoding', `static vary ${css.headers()['vary']}`);
  assert(css.headers()['x-content-type-options'] === 'nosniff', `static nosniff ${css.headers()['x-content-type-options']}`);
  assert((await css.body()).equals(readFileSync('app/static/css/fontawesome.all.min.css')), 'static body differs from the file');

  // One byte over the body limit is refused with 413.
  const big = await page.request.post(`${server.url}/auth/login`, {
    data: Buffer.alloc(16777217, 97), headers: { 'content-type': 'application/octet-stream' },
  }).catch((e) => e);
  assert(big.status ? big.status() === 413 : /ECONNRESET|EPIPE|socket hang up/.test(String(big)), `big body: ${big.status ? big.status() : big}`);
});
