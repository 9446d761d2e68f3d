// The dashboard and the global search through the real pages: the administrator made by bootstrap
// signs in, sees the practice's figures, searches a patient, picks it and sees its record categories.
import { execFileSync } from 'node:child_process';
import { withPage, assert } from './lib/harness.mjs';

await withPage('the dashboard shows the figures and the global search finds and opens a patient', async ({ page, server, installation }) => {
  const { password } = installation;
  await page.goto(`${server.url}/`);
  assert(new URL(page.url()).pathname === '/auth/login', `home sent a visitor to ${page.url()}`);
  await page.fill('#username', 'admin');
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((u) => u.pathname === '/dashboard'), page.click('button[type=submit]')]);

  assert((await page.textContent('h1')).includes('Tableau de bord'), 'dashboard title');
  assert((await page.textContent('#stat-patients .stat-value')).trim() === '2', 'two patients counted');
  assert((await page.textContent('#stat-utilisateurs .stat-value')).trim() === '1', 'one user, the super-administrator aside');
  assert((await page.textContent('main')).includes('Aucune séance impayée'), 'no unpaid session');

  // A search by surname lists the patient, with its contact line.
  await page.fill('#global-search-q', 'dur');
  await page.click('#global-search button[type=submit]');
  await page.waitForSelector('[data-category="patients"] .search-item');
  const item = await page.textContent('[data-category="patients"] .search-item');
  assert(item.includes('Camille Durand') && item.includes('Tél: 0102030405'), `patient item: ${item}`);
  assert(!item.includes('Jules'), 'only the matching patient');
  assert((await page.textContent('#global-search-total')).includes('1 résultat'), 'total of one');

  // Picking it shows its records by category, each empty, with the links to add one.
  await page.click('[data-category="patients"] .search-select');
  await page.waitForSelector('[data-category="bilans"]');
  assert((await page.textContent('#global-search-patient-name')).includes('Camille Durand'), 'chosen patient shown');
  const categories = await page.$$eval('[data-category]', (nodes) => nodes.map((n) => n.dataset.category));
  for (const key of ['bilans', 'reeducation', 'comptabilite', 'planning', 'taches'])
    assert(categories.includes(key), `category ${key} in ${categories}`);
  const add = await page.getAttribute('[data-category="planning"] .card-header a', 'href');
  assert(/^\/planning\/rdv\/nouveau\?patient_id=\d+$/.test(add), `add link ${add}`);

  // The settings page opens from the navigation.
  await page.click('a[href="/parametres/praticien"]');
  await page.waitForURL((u) => u.pathname === '/parametres/praticien');
  assert((await page.textContent('h1')).includes('Paramètres Praticien'), 'settings title');
}, {
  install: 'dashboard',
  prepare: (installation) => {
    // Two patients of the administrator's practice, written as the patient pages would store them.
    execFileSync('sqlite3', [installation.database, `
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, telephone, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Durand', 'Camille', '1990-05-12 00:00:00', 'F', '0102030405', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Petit', 'Jules', '2015-09-30 00:00:00', 'M', 1, u.id, '2026-01-06 10:00:00', '2026-01-06 10:00:00'
    FROM users u WHERE u.username = 'admin';
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
