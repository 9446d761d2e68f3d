// The crawl of a role's pages in a 1280 × 800 window, shared by the server's and the desktop's browser tests:
// from a start page, the pages its links lead to and the pages those lead to (one record of a kind stands for
// the others) are no wider than the window, and no link a page shows ends on a refusal (403, a server error,
// or a redirection that lands on an error message). It answers the paths it opened, for a role's table of
// pages its menus must lead to.
import { assert } from './harness.mjs';

export const WIDTH = 1280;
const MAX_DEPTH = 3;
const MAX_PAGES = 160;

// The same-site address behind an href, or nothing for what the crawl does not follow: other sites,
// static files, the sign-outs and the recovery code (a file made on each request from the practice key).
function followed(href, skipped) {
  if (!href || !href.startsWith('/') || href.startsWith('//')) return null;
  const path = href.split('#')[0];
  if (!path || path.startsWith('/static/')) return null;
  const bare = path.split('?')[0];
  if (['/auth/logout', '/portail-patient/logout', '/auth/cabinet/recovery-key', ...skipped].includes(bare)) return null;
  return path;
}

// One address stands for all of its kind: numbers become N, the query keeps its names only.
function shapeOf(path) {
  const [bare, query = ''] = path.split('?');
  const keys = [...new URLSearchParams(query).keys()].sort().join('&');
  return bare.replace(/\d+/g, 'N') + (keys ? `?${keys}` : '');
}

export async function crawl(page, base, start, role, { skipped = [] } = {}) {
  const problems = [];
  const shapes = new Set([shapeOf(start)]);
  const queue = [{ path: start, depth: 0, from: '(home)' }];
  const reached = new Set();
  let visited = 0;
  while (queue.length && visited < MAX_PAGES) {
    const { path, depth, from } = queue.shift();
    visited += 1;
    let response;
    try {
      response = await page.goto(base + path, { waitUntil: 'load' });
    } catch (err) {
      // A file the browser downloads rather than shows: its answer is read apart.
      if (!/Download is starting|net::ERR_ABORTED/.test(err.message)) throw err;
      const direct = await page.context().request.get(base + path);
      if (direct.status() === 403 || direct.status() >= 500) problems.push(`${role}: ${path} (from ${from}) answers ${direct.status()}`);
      continue;
    }
    const status = response ? response.status() : 0;
    const landed = new URL(page.url());
    const redirected = landed.pathname + landed.search !== path;
    if (status === 403 || status >= 500 || (redirected && await page.locator('.alert-error').count())) {
      const said = (await page.locator('main').textContent().catch(() => '')).replace(/\s+/g, ' ').trim().slice(0, 160);
      problems.push(`${role}: ${path} (from ${from}) ends ${status} at ${landed.pathname}: ${said}`);
      continue;
    }
    if (!response || !(response.headers()['content-type'] || '').startsWith('text/html')) continue;
    // A menu's address counts as reached whether it shows its page or leads on to it.
    reached.add(path.split('?')[0]);
    reached.add(landed.pathname);
    // The page's own width, with the body's clipping lifted so that what sticks out is measured.
    const width = await page.evaluate(() => {
      document.documentElement.style.overflowX = 'visible';
      document.body.style.overflowX = 'visible';
      return Math.max(document.documentElement.scrollWidth, document.body.scrollWidth);
    });
    if (width > WIDTH) problems.push(`${role}: ${path} is ${width} px wide`);
    if (depth >= MAX_DEPTH) continue;
    const hrefs = await page.$$eval('a[href]', (as) =>
      as.filter((a) => a.getClientRects().length > 0).map((a) => a.getAttribute('href')));
    for (const href of hrefs) {
      const next = followed(href, skipped);
      if (!next || shapes.has(shapeOf(next))) continue;
      shapes.add(shapeOf(next));
      queue.push({ path: next, depth: depth + 1, from: path });
    }
  }
  assert(visited > 2, `${role}: only ${visited} pages reached`);
  return { problems, visited, reached };
}

