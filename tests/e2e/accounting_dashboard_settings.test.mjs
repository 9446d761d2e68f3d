// The accounting pages in the running program: the administrator opens the dashboard on another period,
// then changes the accounting settings and finds them on the settings page.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the accounting dashboard changes period and the settings are saved', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/comptabilite/dashboard`);
  assert((await page.textContent('#periode-label')).startsWith('Mois en cours ('), 'current month by default');

  await page.selectOption('#periode_type', 'annee_en_cours');
  await Promise.all([page.waitForEvent('load'), page.click('#period-filter button[type="submit"]')]);
  const year = new Date().getFullYear();
  assert((await page.textContent('#periode-label')).trim() === `Année en cours (${year})`, 'year label');
  assert(new URL(page.url()).searchParams.get('periode_type') === 'annee_en_cours', 'period in the address');

  await page.goto(`${server.url}/comptabilite/parametres/comptabilite/edit`);
  await page.fill('#pourcentage_ameli', '60');
  await page.fill('#pourcentage_mutuelle', '40.5');
  await Promise.all([page.waitForEvent('load'), page.click('#parametres-form button[type="submit"]')]);
  assert((await page.textContent('.form-error')).includes('La somme des pourcentages ne peut pas dépasser 100%.'),
    'sum refused under the AMELI field');
  assert((await page.inputValue('#pourcentage_mutuelle')) === '40.5', 'typed value kept');

  await page.fill('#pourcentage_mutuelle', '40');
  await page.fill('#delai_alerte_orange', '10');
  await Promise.all([page.waitForEvent('load'), page.click('#parametres-form button[type="submit"]')]);
  assert(new URL(page.url()).pathname === '/comptabilite/parametres/comptabilite', 'back on the settings page');
  assert((await page.textContent('body')).includes('Paramètres de comptabilité mis à jour avec succès.'), 'saved message');
  assert((await page.textContent('#ameli')).includes('60'), 'new AMELI percentage shown');
  assert((await page.textContent('#delai-orange')).includes('10 jours'), 'new orange delay shown');
}, { install: 'comptabilite', env: { APP_CONFIG: 'development' } });
