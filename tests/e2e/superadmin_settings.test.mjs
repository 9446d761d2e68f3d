// The super-administrator sets the installation up from the back office's menu: S3 storage against the
// test stand-in (the connection tested, then the files migrated with the progress bar), and a custom link
// added and dragged to the top of the list.
import { randomBytes } from 'node:crypto';
import { withPage, assert, signIn, scaled } from './lib/harness.mjs';

const endpoint = process.env.QN_TEST_S3_ENDPOINT;
if (!endpoint) {
  console.log('ok - skipped: QN_TEST_S3_ENDPOINT not set');
  process.exit(0);
}

const clickTo = (page, path, selector) =>
  Promise.all([page.waitForURL((u) => u.pathname === path), page.click(selector)]);

await withPage('the super-administrator sets storage and custom links', async ({ page, server, installation }) => {
  // A bucket of its own on the stand-in (which takes unsigned requests).
  const bucket = `qn-e2e-${randomBytes(5).toString('hex')}`;
  const made = await fetch(`http://${endpoint}/${bucket}`, { method: 'PUT' });
  assert(made.ok, `bucket created: ${made.status}`);

  await signIn(page, server.url, 'superadmin', installation.superPassword);
  await page.goto(`${server.url}/superadmin/dashboard`);
  await clickTo(page, '/superadmin/parametres-stockage', 'nav a:has-text("Stockage")');
  await page.fill('#s3_endpoint', endpoint);
  await page.fill('#s3_bucket', bucket);
  await page.fill('#s3_access_key', 'S3RVER');
  await page.fill('#s3_secret_key', 'S3RVER');
  await page.uncheck('#s3_use_ssl');
  await page.fill('#s3_path_prefix', 'quillarion');
  await clickTo(page, '/superadmin/parametres-stockage', '#storage-form button[type=submit]');
  assert((await page.textContent('main')).includes('Configuration de stockage mise à jour avec succès!'), 'settings saved');
  assert((await page.inputValue('#s3_secret_key')) === '', 'the secret is not sent back');

  // The test runs with the stored secret (the field is empty).
  await page.click('#storage-test');
  await page.locator('#storage-status .alert-success', { hasText: 'Connexion S3 réussie' }).waitFor({ timeout: scaled(15000) });

  page.once('dialog', (d) => d.accept());
  await page.click('#migrate-s3');
  const done = page.locator('#storage-status .alert-success');
  await done.waitFor({ timeout: scaled(120000) });
  const message = await done.textContent();
  assert(/Migration réussie: \d+ fichiers migrés vers s3|Aucun fichier à migrer/.test(message), `migration: ${message}`);
  await page.waitForFunction(() => document.getElementById('migration-bar').getAttribute('aria-valuenow') === '100');
  assert((await page.textContent('#storage-current')).trim() === 's3', 'S3 in use');
  assert(await page.isDisabled('#migrate-s3'), 'no migration to the type in use');

  // Two links; the second dragged above the first.
  await clickTo(page, '/superadmin/liens-personnalises', 'nav a:has-text("Liens")');
  for (const [label, url, icon] of [['Documentation', 'https://docs.exemple.fr', 'book-open'],
    ['Écrire au support', 'mailto:support@exemple.fr', 'envelope']]) {
    await clickTo(page, '/superadmin/liens-personnalises/ajouter', 'main a:has-text("Ajouter un lien")');
    await page.fill('#label', label);
    await page.fill('#url', url);
    await page.click(`#icon-picker button[data-icon="${icon}"]`);
    await clickTo(page, '/superadmin/liens-personnalises', '#lien-form button[type=submit]');
    assert((await page.textContent('main')).includes('Lien personnalisé créé avec succès!'), `${label} created`);
  }
  const labels = async () => (await page.locator('#liens-body tr').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());
  let rows = await labels();
  assert(rows[0].includes('Documentation') && rows[1].includes('Écrire au support'), `before: ${rows}`);
  await page.dragAndDrop('#liens-body tr:nth-child(2) .drag-handle', '#liens-body tr:nth-child(1)', { targetPosition: { x: 10, y: 4 } });
  await page.locator('#liens-status .alert-success', { hasText: 'Ordre mis à jour avec succès' }).waitFor();
  await page.reload();
  rows = await labels();
  assert(rows[0].includes('Écrire au support') && rows[1].includes('Documentation'), `after the drag and a reload: ${rows}`);
}, { install: 'sasettings' });
