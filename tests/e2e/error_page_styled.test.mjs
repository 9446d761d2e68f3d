import { withPage, assert } from './lib/harness.mjs';

await withPage('the 404 page is the styled page shell with its icon font', async ({ server, page }) => {
  const failed = [];
  page.on('response', (r) => { if (r.url().includes('/static/') && r.status() !== 200) failed.push(`${r.status()} ${r.url()}`); });
  const res = await page.goto(`${server.url}/adresse-inconnue`);
  assert(res.status() === 404, `status ${res.status()}`);
  assert((await page.textContent('h1')).includes('Page introuvable'), 'heading');
  assert(failed.length === 0, `static files failed: ${failed.join(', ')}`);

  const sheets = await page.evaluate(() => [...document.styleSheets].map((s) => s.href || ''));
  assert(sheets.some((h) => /\/static\/css\/design-system\.css\?v=/.test(h)), `sheets: ${sheets}`);
  assert(sheets.some((h) => h.includes('/static/css/fontawesome.all.min.css')), `sheets: ${sheets}`);

  // The design system is applied: the error card is centred and the navigation bar sticks.
  const styles = await page.evaluate(() => ({
    card: getComputedStyle(document.querySelector('.error-page')).textAlign,
    nav: getComputedStyle(document.querySelector('.navbar')).position,
    sphere: getComputedStyle(document.querySelector('.sphere-1')).backgroundImage,
  }));
  assert(styles.card === 'center', `card text-align ${styles.card}`);
  assert(styles.nav === 'sticky', `navbar position ${styles.nav}`);
  assert(styles.sphere.includes('rgb(24, 69, 173)'), `sphere background ${styles.sphere}`);

  // The icon is drawn with the Font Awesome solid font, which has loaded.
  const icon = await page.evaluate(async () => {
    await document.fonts.ready;
    const before = getComputedStyle(document.querySelector('.error-icon i'), '::before');
    return {
      content: before.content,
      family: before.fontFamily,
      loaded: document.fonts.check('900 48px "Font Awesome 6 Free"'),
      width: document.querySelector('.error-icon i').getBoundingClientRect().width,
    };
  });
  assert(icon.content && icon.content !== 'none' && icon.content !== 'normal', `icon content ${icon.content}`);
  assert(icon.family.includes('Font Awesome 6 Free'), `icon font ${icon.family}`);
  assert(icon.loaded, 'Font Awesome font not loaded');
  assert(icon.width > 10, `icon width ${icon.width}`);
});
