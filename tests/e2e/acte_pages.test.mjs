// The act type pages in the running program: the administrator creates an act of the category "bilan",
// finds it listed with its name as text, then deletes it, confirming the question.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('an act is created then deleted from the act type pages', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/comptabilite/parametres/actes`);
  assert((await page.textContent('h1')).includes("Types d'actes"), 'page title');

  await Promise.all([page.waitForLoadState('load'), page.click('#acte-create')]);
  const name = 'Bilan <b>sensoriel</b>';
  await page.fill('#nom', name);
  await page.selectOption('#categorie', 'bilan');
  await page.fill('#tarif_ngap_ccam', '48.50');
  await page.click('#color-choice button[data-color="green"]');
  assert((await page.inputValue('#color')) === 'green', 'colour chosen');
  await Promise.all([page.waitForURL(/\/comptabilite\/parametres\/actes$/), page.click('#acte-form button[type=submit]')]);
  assert((await page.textContent('.flash-stack')).includes(`Type d'acte "${name}" créé avec succès.`), 'creation message');
  const row = page.locator('#actes-list tbody tr', { hasText: 'Bilan <b>sensoriel</b>' });
  assert(await row.count() === 1, 'the act is listed with its name as text');
  assert((await row.textContent()).includes('48,50 €'), 'its price');
  assert(await page.locator('#actes-list b').count() === 0, 'no markup from the name');

  await Promise.all([page.waitForURL(/\/comptabilite\/parametres\/actes$/), row.locator('button:has-text("Supprimer")').click()]);
  assert((await page.textContent('.flash-stack')).includes('et ses types/prestations associés ont été supprimés définitivement.'),
    'deletion message');
  assert(await page.locator('#actes-list tbody tr', { hasText: 'sensoriel' }).count() === 0, 'the act is gone');
}, { install: 'actes', env: { APP_CONFIG: 'development' } });
