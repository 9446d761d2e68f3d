// The super-administrator runs the installation from its menus: renames the practice that bootstrap made
// (its public booking page shows the new name), creates a practice with its practitioner and finds it on the
// dashboard, switches that practitioner off, filters the audit log and downloads it as CSV.
import { readFileSync } from 'node:fs';
import { withPage, assert, signIn } from './lib/harness.mjs';

const clickTo = (page, path, selector) =>
  Promise.all([page.waitForURL((u) => u.pathname === path), page.click(selector)]);

await withPage('the super-administrator manages practices, users and the audit log', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'superadmin', installation.superPassword);
  await page.goto(`${server.url}/superadmin/dashboard`);
  assert((await page.textContent('h1')).includes('Tableau de bord super-administrateur'), 'dashboard title');

  // The bootstrap practice, edited like any other.
  await clickTo(page, '/superadmin/cabinets', 'nav a:has-text("Cabinets")');
  const principal = page.locator('#cabinets tr', { hasText: 'Cabinet Principal' });
  const id = await principal.getAttribute('data-cabinet');
  await clickTo(page, `/superadmin/cabinets/${id}/edit`, `#cabinets tr[data-cabinet="${id}"] a:has-text("Modifier")`);
  assert((await page.inputValue('#adresse')) === 'À définir', 'the bootstrap address');
  await page.fill('#nom', 'Cabinet des Deux Rives');
  await page.fill('#adresse', '4 quai de la Douane');
  await page.selectOption('#specialty_id', { label: 'Orthoptie' });
  await page.uncheck('#module_taches');
  await clickTo(page, '/superadmin/cabinets', '#cabinet-form button[type=submit]');
  assert((await page.textContent('main')).includes('Cabinet "Cabinet des Deux Rives" modifié avec succès!'), 'edit message');
  await page.goto(`${server.url}/public/rdv/${id}`);
  assert((await page.textContent('h1')).includes('Cabinet des Deux Rives'), 'the booking page shows the new name');

  // A practice with its first practitioner, found on the dashboard.
  await page.goto(`${server.url}/superadmin/dashboard`);
  await clickTo(page, '/superadmin/cabinets/create-with-admin', 'main a:has-text("Nouveau cabinet avec praticien")');
  await page.fill('#cabinet_nom', 'Cabinet de la Presqu\'île');
  await page.fill('#cabinet_ville', 'Crozon');
  await page.selectOption('#cabinet_specialty_id', { label: 'Orthoptie' });
  await page.fill('#admin_username', 'lmorvan');
  await page.fill('#admin_email', 'l.morvan@presquile.fr');
  await page.fill('#admin_password', 'presquile-2026');
  await page.fill('#admin_first_name', 'Louise');
  await page.fill('#admin_last_name', 'Morvan');
  await clickTo(page, '/superadmin/cabinets', '#cabinet-admin-form button[type=submit]');
  const created = await page.textContent('main');
  assert(created.includes('et praticien créés avec succès!'), `creation message: ${created}`);
  assert(created.includes('Identifiants praticien - Username: lmorvan, Email: l.morvan@presquile.fr'), 'credentials shown');
  await clickTo(page, '/superadmin/dashboard', 'nav a:has-text("Tableau de bord")');
  const row = page.locator('#cabinets-stats tr', { hasText: "Cabinet de la Presqu'île" });
  assert((await row.locator('[data-count="users"]').textContent()).trim() === '1', 'one user on the dashboard');

  // Its practitioner switched off from the practice's users page.
  const newId = await row.getAttribute('data-cabinet');
  await clickTo(page, `/superadmin/cabinets/${newId}/users`, `#cabinets-stats tr[data-cabinet="${newId}"] a:has-text("Utilisateurs")`);
  await page.click('#cabinet-users tr[data-user="lmorvan"] button:has-text("Désactiver")');
  await page.locator('.alert-success', { hasText: 'Utilisateur "lmorvan" désactivé avec succès!' }).waitFor();
  assert((await page.textContent('#cabinet-users tr[data-user="lmorvan"]')).includes('Inactif'), 'shown inactive');

  // The audit log filtered on sign-ins, then downloaded.
  await clickTo(page, '/superadmin/logs', 'nav a:has-text("Journal d\'audit")');
  await page.fill('#action', 'LOGIN');
  await Promise.all([page.waitForURL((u) => u.searchParams.get('action') === 'LOGIN'),
    page.click('#log-filters button:has-text("Filtrer")')]);
  const rows = await page.textContent('#log-rows');
  assert(rows.includes('Connexion réussie'), `filtered rows: ${rows}`);
  assert(!rows.includes('Accès refusé'), 'only sign-ins');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log-export')]);
  assert(download.suggestedFilename() === 'logs_audit.csv', `file name: ${download.suggestedFilename()}`);
  const csv = readFileSync(await download.path(), 'utf8');
  assert(csv.startsWith('Date,Utilisateur,Cabinet,Action,Détails,IP\r\n'), `header: ${csv.slice(0, 80)}`);
  assert(/\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,[^,]*,[^,]*,login_success,/.test(csv), `a sign-in row: ${csv.slice(0, 300)}`);
}, { install: 'superadmin' });
