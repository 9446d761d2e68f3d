// The super-administrator sets up AI for the installation from the back-office menu against the AI
// services' stand-in that scripts/test starts: enables OpenAI with a key, lists its models into the
// chooser, applies the settings to every practice, then sets a practice's provider and quota and tests it.
import { randomBytes } from 'node:crypto';
import { withPage, assert, signIn } from './lib/harness.mjs';

const ai = process.env.QN_TEST_AI_URL;
const behave = (name, behaviour) =>
  fetch(`${ai}/__behaviour`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                               body: JSON.stringify({ model: name, ...behaviour }) });
const clickTo = (page, path, selector) =>
  Promise.all([page.waitForURL((u) => u.pathname === path), page.click(selector)]);

await withPage('the super-administrator enables a provider, applies it and tests a practice', async ({ page, server, installation }) => {
  assert(ai, 'the AI services stand-in is not started (run through scripts/test)');
  const key = `sk-e2e-${randomBytes(6).toString('hex')}`;
  const model = `gpt-e2e-${randomBytes(6).toString("hex")}`;  // the OpenAI list keeps the gpt- models
  await behave(key, { json: { data: [{ id: 'gpt-4o' }, { id: model }] } });
  await behave(model, { markdown: 'Test réussi' });

  await signIn(page, server.url, 'superadmin', installation.superPassword);
  await page.goto(`${server.url}/superadmin/dashboard`);
  await clickTo(page, '/superadmin/parametres-ia', 'nav a:has-text("Paramètres IA")');
  await page.check('#ia_globally_enabled');
  await page.check('#openai_enabled');
  await page.fill('#openai_api_key', key);
  await clickTo(page, '/superadmin/parametres-ia', '#ia-global-form button[type=submit]');
  assert((await page.textContent('main')).includes('Paramètres IA mis à jour avec succès!'), 'global settings saved');
  assert(!(await page.content()).includes(key), 'the stored key never comes back to the page');

  // The model list with the stored key fills the chooser; choosing writes the model field.
  const card = page.locator('#provider-openai');
  await card.locator('.ia-models-stored').click();
  await card.locator('.ia-status .alert-success').waitFor();
  await card.locator('.ia-model-chooser').selectOption(model);
  assert((await page.inputValue('#openai_model')) === model, 'the chosen model is in the field');
  await clickTo(page, '/superadmin/parametres-ia', '#ia-global-form button[type=submit]');

  await page.click('#ia-apply-all');
  await page.locator('#ia-apply-status .alert-success').waitFor();
  assert((await page.textContent('#ia-apply-status')).includes('cabinet(s) mis à jour avec les paramètres globaux.'),
    'applied to the practices');

  // The bootstrap practice's own page, from the practices list.
  await clickTo(page, '/superadmin/cabinets', 'nav a:has-text("Cabinets")');
  const row = page.locator('#cabinets tr', { hasText: 'Cabinet Principal' });
  const id = await row.getAttribute('data-cabinet');
  await clickTo(page, `/superadmin/cabinets/${id}/parametres-ia`, `#cabinets tr[data-cabinet="${id}"] a:has-text("IA")`);
  assert((await page.inputValue('#ia_provider')) === 'openai', 'the applied provider');
  await page.fill('#usage_limit_per_month', '30');
  await page.fill('#custom_preprompt', 'Rédigez des comptes rendus concis.');
  await clickTo(page, `/superadmin/cabinets/${id}/parametres-ia`, '#ia-cabinet-form button[type=submit]');
  assert((await page.textContent('main')).includes('mis à jour avec succès!'), 'practice settings saved');
  assert((await page.inputValue('#usage_limit_per_month')) === '30', 'the quota is shown');

  await page.click('#ia-test');
  await page.locator('#ia-test-status .alert-success').waitFor();
  const shown = await page.textContent('#ia-test-status');
  assert(shown.includes('Test réussi avec openai : Test réussi'), `test message: ${shown}`);
}, { install: 'superadminia', env: { OPENAI_API_URL: ai || '', AI_ALLOW_PRIVATE_HOSTS: 'true' } });
