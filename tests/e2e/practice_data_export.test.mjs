// The practice's data export through the real pages: an administrator reaches it from the settings menu,
// exports and downloads the archive, whose entries are read back; a secretary sees no button and is refused.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('an administrator exports the practice and a secretary cannot', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/parametres/praticien`);
  await Promise.all([page.waitForEvent('load'), page.click('#navigation-parametres a[href="/parametres/abonnement/"]')]);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-rgpd-button')]);
  const name = download.suggestedFilename();
  assert(/^export_rgpd_cabinet_\d+_\d{8}_\d{6}_[0-9a-f]{8}\.zip$/.test(name), `archive name: ${name}`);
  const listing = execFileSync('python3', ['-c',
    'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print("\\n".join(z.namelist())); print(z.read("patients/patients.json").decode())',
    await download.path()]).toString();
  for (const entry of ['cabinet.json', 'utilisateurs.xlsx', 'patients/patients.json', 'comptabilite/seances.xlsx', 'README.txt', 'SCHEMA.md'])
    assert(listing.includes(entry), `entry ${entry} in ${listing}`);
  assert(listing.includes('"nom": "Durand"'), `the patient is exported: ${listing}`);
  assert((await page.textContent('#export-status')).includes('1 patients'), 'the figures are shown');

  // A secretary: the page without the button, and the request refused.
  await page.goto(`${server.url}/auth/user/create`);
  await page.fill('#username', 'accueil');
  await page.fill('#email', 'accueil@cabinet.fr');
  await page.fill('#first_name', 'Nina');
  await page.fill('#last_name', 'Accueil');
  await page.fill('#password', 'un mot de passe long');
  await page.fill('#confirm_password', 'un mot de passe long');
  await page.selectOption('#role', { label: 'Secrétaire' });
  await Promise.all([page.waitForURL((u) => u.pathname === '/auth/users'), page.click('button[type=submit]')]);
  await page.context().clearCookies();
  await signIn(page, server.url, 'accueil', 'un mot de passe long');
  await page.goto(`${server.url}/parametres/abonnement/`);
  assert(await page.isVisible('#export-reserved'), 'the secretary reads that the export is reserved');
  assert((await page.locator('#export-rgpd-button').count()) === 0, 'no export button for a secretary');
  const refused = await page.evaluate(async () => {
    const csrf = document.querySelector('meta[name="csrf-token"]').content;
    const res = await fetch('/parametres/abonnement/export-rgpd', { method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-CSRFToken': csrf }, body: '{}' });
    return { status: res.status, body: await res.json() };
  });
  assert(refused.status === 403 && refused.body.error === 'Permissions insuffisantes pour exporter les données',
    `secretary refused: ${JSON.stringify(refused)}`);
}, {
  install: 'export',
  env: { APP_CONFIG: 'development' },
  prepare: ({ database }) => {
    execFileSync('sqlite3', [database, `
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Durand', 'Camille', '1990-05-12 00:00:00', 'F', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
