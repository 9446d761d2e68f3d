// A practice creates a session type on the types page, shapes its session form in the template editor
// (a tab, two fields, one switched off) and saves; reopened, the editor shows the same form, the field
// switched off included.
import { withPage, assert, signIn } from './lib/harness.mjs';

async function acted(page, action) {
  await page.evaluate(() => { document.getElementById('editor-status').textContent = ''; });
  await action();
  await page.waitForSelector('#editor-status .alert');
  return page.textContent('#editor-status');
}

const fieldLabels = async (page) => (await page.locator('#editor-fields .editor-field-label').allTextContents());

await withPage('a session type is created and its template shaped, saved and reopened', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/seances/types-seances/`);
  assert((await page.textContent('h1')).includes('Types de séances'), 'page title');

  await page.click('#types-new');
  await page.fill('#type-name', 'Séance découverte');
  await page.fill('#type-tarif', '31');
  await Promise.all([page.waitForEvent('load'), page.click('#types-form button[type="submit"]')]);
  await page.waitForSelector('#types-status .alert-success');
  assert((await page.textContent('#types-status')).includes('Type créé avec succès'), 'creation message');
  const row = page.locator('#types-list tbody tr', { hasText: 'seance_decouverte' });
  assert(await row.count() === 1, 'the new type is listed');

  await Promise.all([page.waitForLoadState('load'), row.locator('a:has-text("Formulaire")').click()]);
  await page.waitForSelector('#editor-tabs li');
  await page.fill('#new-tab-name', 'Mesures');
  assert((await acted(page, () => page.click('#editor-add-tab button[type=submit]'))).includes('Onglet ajouté avec succès'), 'tab added');
  await page.waitForSelector('#editor-tabs li.active:has-text("Mesures")');
  for (const [label, kind] of [['Acuité <i>loin</i>', 'text'], ['Ancienne mesure', 'number']]) {
    await page.fill('#new-field-label', label);
    await page.selectOption('#new-field-type', kind);
    assert((await acted(page, () => page.click('#editor-add-field button[type=submit]'))).includes('Champ ajouté avec succès'), `${label} added`);
  }
  const toggled = await acted(page, () => page.click('#editor-fields li:has-text("Ancienne mesure") button:has-text("Désactiver")'));
  assert(toggled.includes('Champ désactivé avec succès'), `toggle: ${toggled}`);
  await page.click('#editor-preview');
  assert((await page.textContent('#editor-preview-pane')).includes('Acuité <i>loin</i>'), 'preview shows the label as text');
  assert(await page.locator('#editor-preview-pane i').count() === 0, 'no markup in the preview');

  await Promise.all([page.waitForEvent('load'), page.click('#editor-save')]);
  await page.waitForSelector('#editor-status .alert-success');
  assert((await page.textContent('#editor-status')).includes('Template sauvegardé avec succès'), 'saved');

  // Reopened from the types page.
  await page.goto(`${server.url}/seances/types-seances/parametrage/seance_decouverte`);
  await page.click('#editor-tabs li .editor-tab-name:has-text("Mesures")');
  const labels = await fieldLabels(page);
  assert(labels.join('|') === 'Acuité <i>loin</i> (text)|Ancienne mesure (number)', `after reopening: ${labels}`);
  assert(await page.locator('#editor-fields li.is-disabled:has-text("Ancienne mesure")').count() === 1, 'still switched off');
}, { install: 'types-seances', env: { APP_CONFIG: 'development' } });
