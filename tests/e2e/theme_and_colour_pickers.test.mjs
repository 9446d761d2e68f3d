// The practitioner settings page as drawn by the browser: the colour pickers show a swatch as tall as a
// field (not a padded, grey line), and the "Sombre" theme turns the surfaces dark and the text light.
import { withPage, assert, signIn } from './lib/harness.mjs';

// Relative luminance (0 black, 1 white) of a computed "rgb(r, g, b)" or "rgba(...)" colour.
function luminance(colour) {
  const [r, g, b] = colour.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// Computed colours of the page's parts (null for a part the page lacks).
const looks = (page) => page.evaluate(() => {
  const style = (selector, property) => {
    const el = document.querySelector(selector);
    return el ? getComputedStyle(el)[property] : null;
  };
  return {
    theme: document.body.className,
    card: style('main .card', 'backgroundColor'),
    text: style('body', 'color'),
    heading: style('main h1', 'color'),
    field: style('#nom', 'backgroundColor'),
    nav: style('.navbar', 'backgroundColor'),
  };
});

await withPage('colour pickers show their colour and the dark theme darkens the pages', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/parametres/praticien`);

  const pickers = await page.$$eval('input[type=color]', (inputs) => inputs.map((el) => {
    const s = getComputedStyle(el);
    const box = el.getBoundingClientRect();
    const inner = box.height - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)
      - parseFloat(s.borderTopWidth) - parseFloat(s.borderBottomWidth);
    return { name: el.name, value: el.value, height: box.height, width: box.width, inner };
  }));
  assert(pickers.length === 4, `four pickers: ${JSON.stringify(pickers)}`);
  for (const p of pickers) {
    assert(p.inner >= 24 && p.width >= 48, `swatch of ${p.name} too small: ${JSON.stringify(p)}`);
    assert(/^#[0-9a-f]{6}$/.test(p.value) && p.value !== '#000000', `colour of ${p.name}: ${p.value}`);
  }
  assert(pickers.find((p) => p.name === 'background_ball1_color1').value === '#1845ad', 'default colour shown');

  const light = await looks(page);
  assert(light.theme.includes('theme-design_system'), `light theme class: ${light.theme}`);
  assert(luminance(light.card) > 0.8 && luminance(light.text) < 0.2, `light theme: ${JSON.stringify(light)}`);

  await page.selectOption('#ui_theme', 'design_system_dark');
  await Promise.all([page.waitForLoadState('load'), page.click('main button[type=submit][name=submit]')]);
  assert((await page.textContent('main')).includes('Paramètres orthoptiste mis à jour avec succès.'), 'saved');
  assert((await page.inputValue('#ui_theme')) === 'design_system_dark', 'theme kept');

  const dark = await looks(page);
  assert(dark.theme.includes('theme-design_system_dark'), `dark theme class: ${dark.theme}`);
  for (const key of ['card', 'field', 'nav'])
    assert(luminance(dark[key]) < 0.1, `${key} surface stays light: ${JSON.stringify(dark)}`);
  for (const key of ['text', 'heading'])
    assert(luminance(dark[key]) > 0.6, `${key} stays dark: ${JSON.stringify(dark)}`);

  // Every other page follows the theme.
  await page.goto(`${server.url}/patients/patients`);
  assert(luminance((await looks(page)).card) < 0.1, 'patient list in the dark theme');
}, { install: 'theme' });
