// The expense pages in the running program: an expense entered with VAT shows its HT live and keeps its
// TTC; a monthly template due today is generated from the list.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('an expense with VAT is entered and a monthly template is generated', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/comptabilite/dashboard`);
  await Promise.all([page.waitForEvent('load'), page.click('#depenses-nav a[href="/comptabilite/depenses"]')]);
  await Promise.all([page.waitForEvent('load'), page.click('#new-depense')]);

  await page.fill('#fournisseur', 'SCI Les Tilleuls');
  await page.selectOption('#categorie_id', { label: 'Loyer et charges' });
  await page.selectOption('#mode_saisie', 'ttc');
  await page.fill('#montant', '100.00');
  await page.selectOption('#tva_taux', '20.00');
  await page.waitForFunction(() => document.getElementById('preview-ht').textContent === '83,33 €');
  await Promise.all([page.waitForEvent('load'), page.click('#depense-form button[type="submit"]')]);
  assert(new URL(page.url()).pathname === '/comptabilite/depenses', 'back on the list');
  assert((await page.textContent('body')).includes('Dépense enregistrée.'), 'saved message');
  assert((await page.textContent('#depenses-table .depense-ttc')).trim() === '100,00 €', 'TTC kept');

  await page.goto(`${server.url}/comptabilite/depenses/recurrentes/create`);
  await page.fill('#fournisseur', 'Logiciel de gestion');
  await page.selectOption('#categorie_id', { label: 'Abonnements' });
  await page.selectOption('#mode_saisie', 'ht');
  await page.fill('#montant', '30.00');
  await page.selectOption('#periodicite', 'mensuelle');
  await Promise.all([page.waitForEvent('load'), page.click('#recurrente-form button[type="submit"]')]);
  assert((await page.textContent('body')).includes('Dépense récurrente créée.'), 'template saved');
  const next = (await page.textContent('#recurrentes-table .recurrente-next')).trim();

  await page.goto(`${server.url}/comptabilite/depenses`);
  await Promise.all([page.waitForEvent('load'), page.click('#generate-recurrentes')]);
  assert((await page.textContent('body')).includes('1 dépense(s) générée(s).'), 'one generated');
  const suppliers = await page.$$eval('#depenses-table .depense-fournisseur', (cells) => cells.map((c) => c.textContent.trim()));
  assert(suppliers.includes('Logiciel de gestion'), 'the generated expense is listed');

  await page.goto(`${server.url}/comptabilite/depenses/recurrentes`);
  assert((await page.textContent('#recurrentes-table .recurrente-next')).trim() !== next, 'the due date moved on');
}, { install: 'comptabilite', env: { APP_CONFIG: 'development' } });
