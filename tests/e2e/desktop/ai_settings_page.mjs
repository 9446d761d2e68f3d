// Run by the desktop suite (tests/desktop/ai_settings_browser_test.cpp) against the desktop edition's
// loopback server, the run's token sent with every request as the window sends it: the first-run page makes
// the practice, its administrator opens the AI page from the settings, enables the OpenAI-compatible
// provider of the AI services' stand-in, lists its models, tests it, saves and finds it all after a reload.
// Environment: QN_DESKTOP_URL, QN_DESKTOP_TOKEN, QN_TEST_AI_URL.
import { randomBytes } from 'node:crypto';
import { launchBrowser, assert } from '../lib/harness.mjs';

const url = process.env.QN_DESKTOP_URL;
const ai = process.env.QN_TEST_AI_URL;
const behave = (name, behaviour) =>
  fetch(`${ai}/__behaviour`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                               body: JSON.stringify({ model: name, ...behaviour }) });

const browser = await launchBrowser({ extraHTTPHeaders: { 'X-Quillarion-Desktop': process.env.QN_DESKTOP_TOKEN } });
let failed = false;
try {
  const page = await browser.context.newPage();
  const key = `sk-desktop-${randomBytes(6).toString('hex')}`;
  const model = `modele-local-${randomBytes(6).toString('hex')}`;
  await behave(key, { json: { data: [{ id: 'autre-modele' }, { id: model }] } });
  await behave(model, { markdown: 'OK' });

  // The first run: the practice and its administrator.
  await page.goto(`${url}/desktop/setup`);
  await page.fill('#cabinet', 'Cabinet du Port');
  await page.fill('#first_name', 'Anne');
  await page.fill('#last_name', 'Kerouac');
  await page.fill('#email', 'anne@cabinet-du-port.fr');
  await page.fill('#password', 'mot-de-passe-du-port-2026');
  await page.fill('#confirm', 'mot-de-passe-du-port-2026');
  await Promise.all([page.waitForURL((u) => u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);
  await page.fill('#username', 'anne@cabinet-du-port.fr');
  await page.fill('#password', 'mot-de-passe-du-port-2026');
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);

  // From the settings menu to the AI page.
  await page.goto(`${url}/parametres/praticien`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/parametres/ia'),
                     page.click('#navigation-parametres a:has-text("Intelligence artificielle")')]);
  assert((await page.inputValue('#ollama_base_url')) === 'http://localhost:11434', 'the local Ollama address by default');

  await page.check('#ia_enabled');
  await page.check('#compatible_enabled');
  await page.fill('#compatible_base_url', `${ai}/v1`);
  await page.fill('#compatible_api_key', key);
  const card = page.locator('#provider-compatible');
  await card.locator('.ia-list-models').click();
  await card.locator('.ia-status .alert-success').waitFor();
  await card.locator('.ia-model-chooser').selectOption(model);
  assert((await page.inputValue('#compatible_model')) === model, 'the chosen model is in the field');

  await card.locator('.ia-test').click();
  await card.locator('.ia-status .alert-success').waitFor();
  const tested = await card.locator('.ia-status').textContent();
  assert(tested.includes('Connexion et génération réussies.'), `test message: ${tested}`);

  await Promise.all([page.waitForURL((u) => u.pathname === '/parametres/ia'), page.click('#ia-save')]);
  assert((await page.textContent('main')).includes('Paramètres IA enregistrés.'), 'saved');
  await page.reload();
  assert(await page.isChecked('#ia_enabled'), 'AI stays on');
  assert(await page.isChecked('#compatible_enabled'), 'the provider stays enabled');
  assert((await page.inputValue('#compatible_model')) === model, 'the model is kept');
  assert((await page.inputValue('#compatible_api_key')) === '', 'the key field stays empty');
  assert((await page.getAttribute('#compatible_api_key', 'placeholder')).includes('Clé enregistrée'), 'a key is stored');
  assert((await page.inputValue('#default_provider')) === 'compatible', 'the default provider');
  assert(!(await page.content()).includes(key), 'the key never comes back to the page');

  // The stored key serves the test again, for its own address.
  await page.locator('#provider-compatible .ia-test').click();
  await page.locator('#provider-compatible .ia-status .alert-success').waitFor();
  console.log('the desktop AI settings page works in the browser');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
