import { withPage, assert } from './lib/harness.mjs';

await withPage('an unknown address answers the 404 page', async ({ server, page }) => {
  const res = await page.goto(`${server.url}/adresse-inconnue`);
  assert(res.status() === 404, `status ${res.status()}`);
  const text = await page.textContent('h1');
  assert(text.includes('Page introuvable'), `heading: ${text}`);
});
