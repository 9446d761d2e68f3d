// A practitioner shapes her assessment form: on the template editor she adds a tab and its fields,
// reorders them, switches one off and saves; the new-assessment page then shows the tab with the fields
// in her order, without the one switched off.
import { withPage, assert, signIn } from './lib/harness.mjs';

async function api(page, method, path, body) {
  return page.evaluate(async ({ method, path, body }) => {
    const token = document.querySelector('meta[name="csrf-token"]').content;
    const res = await fetch(path, { method, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'X-CSRFToken': token },
      body: body === undefined ? undefined : JSON.stringify(body) });
    return { status: res.status, body: await res.json() };
  }, { method, path, body });
}

// Waits for the editor's message after an action and answers its text.
async function acted(page, action) {
  await page.evaluate(() => { document.getElementById('editor-status').textContent = ''; });
  await action();
  await page.waitForSelector('#editor-status .alert');
  return page.textContent('#editor-status');
}

const fieldLabels = async (page) => (await page.locator('#editor-fields .editor-field-label').allTextContents());

await withPage('a tab and fields added, reordered and switched off in the editor show on the new-assessment page', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'petit');
  await page.fill('#prenom', 'marc');
  await page.fill('#date_naissance', '2015-06-01');
  await page.selectOption('#sexe', 'M');
  await Promise.all([page.waitForLoadState('load'), page.click('main button[type=submit][name=submit]')]);
  const patientId = new URL(page.url()).pathname.split('/').pop();
  // The practice that bootstrap made has its default assessment types, "orthoptique" among them.
  const types = await api(page, 'GET', '/parametres/types-bilans/api');
  assert(types.body.types.some((t) => t.technical_name === 'orthoptique'), `default types: ${JSON.stringify(types.body)}`);

  await page.goto(`${server.url}/bilans/parametrage/orthoptique`);
  await page.waitForSelector('#editor-tabs li');
  await page.fill('#new-tab-name', 'Suivi scolaire');
  assert((await acted(page, () => page.click('#editor-add-tab button[type=submit]'))).includes('Onglet ajouté avec succès'), 'tab added');
  await page.waitForSelector('#editor-tabs li.active:has-text("Suivi scolaire")');

  for (const [label, kind] of [['Niveau de lecture', 'text'], ['Remarques enseignant', 'textarea'], ['Ancien suivi', 'text']]) {
    await page.fill('#new-field-label', label);
    await page.selectOption('#new-field-type', kind);
    assert((await acted(page, () => page.click('#editor-add-field button[type=submit]'))).includes('Champ ajouté avec succès'), `${label} added`);
  }
  let labels = await fieldLabels(page);
  assert(labels.join('|') === 'Niveau de lecture (text)|Remarques enseignant (textarea)|Ancien suivi (text)', `fields: ${labels}`);

  // The second field dragged above the first.
  const reordered = await acted(page, () => page.dragAndDrop('#editor-fields li:nth-child(2) .drag-handle', '#editor-fields li:nth-child(1)',
    { targetPosition: { x: 20, y: 4 } }));
  assert(reordered.includes('Champs réordonnés avec succès'), `reorder: ${reordered}`);
  labels = await fieldLabels(page);
  assert(labels[0].startsWith('Remarques enseignant') && labels[1].startsWith('Niveau de lecture'), `after the drag: ${labels}`);

  const toggled = await acted(page, () => page.click('#editor-fields li:has-text("Ancien suivi") button:has-text("Désactiver")'));
  assert(toggled.includes('Champ désactivé avec succès'), `toggle: ${toggled}`);
  assert((await acted(page, () => page.click('#editor-save'))).includes('Template sauvegardé avec succès'), 'template saved');

  // The saved structure is what the editor shows after a reload.
  await page.reload();
  await page.click('#editor-tabs li .editor-tab-name:has-text("Suivi scolaire")');
  labels = await fieldLabels(page);
  assert(labels.join('|') === 'Remarques enseignant (textarea)|Niveau de lecture (text)|Ancien suivi (text)', `after reload: ${labels}`);

  // The new-assessment page: the tab, its fields in the saved order, the switched-off one absent.
  await page.goto(`${server.url}/bilans/patient/${patientId}/nouveau`);
  const offered = await page.locator('select[name=type_bilan] option').allTextContents();
  assert(offered.some((t) => t.trim() === 'Orthoptique'), `the new type is offered: ${offered}`);
  await page.click('#bilan-form .tabs a:has-text("Suivi scolaire")');
  const panel = page.locator('#onglet-suivi_scolaire');
  assert(await panel.isVisible(), 'the new tab opens');
  const shown = await panel.locator('.bilan-field').evaluateAll((els) => els.map((e) => e.getAttribute('data-field')));
  assert(shown.join('|') === 'custom_remarques_enseignant|custom_niveau_de_lecture', `fields on the page: ${shown}`);
  assert(await panel.locator('textarea[name=custom_custom_remarques_enseignant]').isVisible(), 'the textarea is an input of the form');
  assert((await panel.textContent()).includes('Remarques enseignant'), 'its label');
  assert((await page.locator('[name=custom_custom_ancien_suivi]').count()) === 0, 'the switched-off field is not on the page');
}, { install: 'template-editor' });
