// The assessment types settings page in the running program: the administrator creates a type whose name
// carries markup, finds it listed as text, renames it and removes it, all through the page's script.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the assessment types page creates, renames and removes a type', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/parametres/types-bilans`);
  assert((await page.textContent('h1')).includes('Types de bilans'), 'page title');

  const hostile = 'Vision <img src=x onerror="window.__hit=1">';
  await page.fill('#type-name', hostile);
  await page.fill('#type-tarif', '42.5');
  await page.fill('#type-duree', '45');
  await Promise.all([page.waitForEvent('load'), page.click('#types-form button[type="submit"]')]);
  await page.waitForSelector('#types-status .alert-success');
  assert((await page.textContent('#types-status')).includes('Type créé avec succès'), 'creation message');
  const row = page.locator('#types-list tbody tr', { hasText: 'Vision <img' });
  assert(await row.count() === 1, 'new type listed with its name as text');
  assert((await row.textContent()).includes('42,50 €'), 'price of the new type');
  assert(await page.evaluate(() => window.__hit === undefined), 'the name ran no script');
  assert(await page.locator('#types-list img').count() === 0, 'no markup from the name');

  // Renaming keeps the technical name; the form is filled from the server first.
  const technical = (await row.locator('code').textContent()).trim();
  await row.locator('button[data-action="edit"]').click();
  await page.waitForFunction(() => document.getElementById('types-form-title').textContent === 'Modifier le type');
  assert((await page.inputValue('#type-duree')) === '45', 'duration read from the list row');
  await page.fill('#type-name', 'Vision renommée');
  await Promise.all([page.waitForEvent('load'), page.click('#types-form button[type="submit"]')]);
  const renamed = page.locator('#types-list tbody tr', { hasText: 'Vision renommée' });
  assert(await renamed.count() === 1, 'renamed type listed');
  assert((await renamed.locator('code').textContent()).trim() === technical, 'technical name kept');

  // A refusal from the server is shown as the server's text.
  await page.fill('#type-name', '!!!');
  await page.click('#types-form button[type="submit"]');
  await page.waitForSelector('#types-status .alert-error');
  assert((await page.textContent('#types-status')).includes('au moins une lettre ou un chiffre'), 'refusal shown');

  await Promise.all([page.waitForEvent('load'), renamed.locator('button[data-action="delete"]').click()]);
  assert(await page.locator('#types-list tbody tr', { hasText: 'Vision renommée' }).count() === 0, 'type removed');
}, { install: 'types-bilans', env: { APP_CONFIG: 'development' } });
