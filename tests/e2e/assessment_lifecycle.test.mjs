// An assessment's life through the real pages: created from the practitioner's template (the autosave
// making its draft on the way) with a result file, a template field of her own and DEM measures scored
// while typed; reopened with its values, an image
// pasted from the clipboard, the DEM panel saved; edited, validated and deleted.
import { withPage, assert, signIn, scaled } from './lib/harness.mjs';

const submit = async (page, selector) => Promise.all([page.waitForLoadState('load'), page.click(selector)]);
// A 2 by 2 PNG: small, and a real picture the browser can draw.
const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');

// A JSON call from the page, with the page's CSRF token in the header as the scripts send it.
async function api(page, method, path, body) {
  return page.evaluate(async ({ method, path, body }) => {
    const token = document.querySelector('meta[name="csrf-token"]').content;
    const res = await fetch(path, { method, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'X-CSRFToken': token },
      body: body === undefined ? undefined : JSON.stringify(body) });
    return { status: res.status, body: await res.json() };
  }, { method, path, body });
}

async function imageDrawn(page, selector) {
  await page.waitForSelector(selector);
  return page.$eval(selector, (img) => (img.complete ? Promise.resolve() : new Promise((r) => { img.onload = r; img.onerror = r; }))
    .then(() => img.naturalWidth));
}

await withPage('an assessment is created with a result file, a custom field and DEM results, edited, validated and deleted', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await signIn(page, server.url, 'admin', installation.password);

  // A patient of ten, an assessment type, and a text field of the practitioner's own in the first tab.
  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'bernard');
  await page.fill('#prenom', 'lou');
  const born = `${new Date().getFullYear() - 10}-01-01`;
  await page.fill('#date_naissance', born);
  await page.selectOption('#sexe', 'F');
  await submit(page, 'main button[type=submit][name=submit]');
  const patientId = new URL(page.url()).pathname.split('/').pop();
  assert(/^\d+$/.test(patientId), `patient created: ${page.url()}`);
  // The practice that bootstrap made has its default assessment types, "orthoptique" among them.
  const types = await api(page, 'GET', '/parametres/types-bilans/api');
  assert(types.body.types.some((t) => t.technical_name === 'orthoptique'), `default types: ${JSON.stringify(types.body)}`);
  const template = await api(page, 'GET', '/bilans/api/templates/orthoptique');
  const firstTab = template.body.template.tabs[0];
  const added = await api(page, 'POST', '/bilans/api/templates/fields',
    { tab_id: firstTab.id, field_type: 'text', label: 'Observation libre' });
  assert(added.body.success && added.body.field.technical_name === 'custom_observation_libre', `field added: ${JSON.stringify(added.body)}`);

  // The new-assessment page: the template's tabs, its built-in fields drawn by the form, the custom field.
  await page.goto(`${server.url}/bilans/patient/${patientId}/nouveau`);
  const tabs = await page.locator('#bilan-form .tabs a').allTextContents();
  assert(tabs[0].trim() === firstTab.name && tabs.map((t) => t.trim()).includes('Test DEM'), `tabs: ${tabs}`);
  assert(await page.isVisible('#symptomes_visuels') && !(await page.isVisible('#refraction_od')), 'one tab shown at a time');
  // The pause after the first typing makes a draft, as it does for a practitioner who takes her time: the
  // page moves to the draft's edit address, and the submission below completes that assessment.
  const drafted = page.waitForResponse((r) => r.url().endsWith('/autosave'), { timeout: scaled(15000) });
  await page.fill('#symptomes_visuels', 'Céphalées <b>en fin de journée</b>');
  assert((await drafted).status() === 200, 'draft saved');
  assert(/^\/bilans\/bilan\/\d+\/modifier$/.test(new URL(page.url()).pathname), `the page took the draft's address: ${page.url()}`);
  await page.fill('#custom_custom_observation_libre', 'Lit en suivant du doigt');
  await page.click('#bilan-form .tabs a:has-text("Tests numériques")');
  await page.setInputFiles('#bilan-form input[type=file][name=resultat_pvse]', { name: 'pvse.png', mimeType: 'image/png', buffer: png });
  assert(await imageDrawn(page, '.result-file[data-field=resultat_pvse] img') > 0, 'chosen file previewed');

  // DEM measures of a ten-year-old: scored while typed, charts drawn, the hidden fields filled.
  await page.click('#bilan-form .tabs a:has-text("Test DEM")');
  assert((await page.inputValue('#dem-input-age')) === '10', 'age from the date of birth');
  for (const [key, value] of [['vertical_a', '25'], ['vertical_b', '25'], ['horizontal', '60'], ['substitution', '1'],
    ['omission', '4'], ['addition', '0'], ['transposition', '0']]) {
    await page.fill(`#dem-input-${key}`, value);
  }
  await page.waitForSelector('#dem-classification:not([hidden])');
  const classification = await page.textContent('#dem-classification');
  assert(classification === 'Type III : R normal, mais TV et TH hors normes', `classification: ${classification}`);
  await page.waitForSelector('#dem-charts .dem-chart .main-svg');
  assert((await page.locator('#dem-charts .dem-chart').count()) === 8, 'both kinds of charts drawn');
  assert((await page.inputValue('[name=dem_classification]')) === classification, 'classification carried by the form');
  const results = JSON.parse(await page.inputValue('[name=dem_results_json]'));
  assert(Math.abs(results.horizontal.value - 63.1579) < 0.001, `results carried: ${JSON.stringify(results.horizontal)}`);

  await submit(page, '#bilan-form button[name=submit]');
  const bilanPath = new URL(page.url()).pathname;
  assert(/^\/bilans\/bilan\/\d+$/.test(bilanPath), `after creation: ${page.url()}\n${await page.textContent('main')}`);
  const bilanId = bilanPath.split('/').pop();
  let main = await page.textContent('main');
  assert(main.includes('Bilan modifié avec succès !'), `the draft completed: ${main.slice(0, 200)}`);
  assert(main.includes('Lit en suivant du doigt') && main.includes('Céphalées <b>en fin de journée</b>'), 'values shown as text');

  // The edit page: the stored values back in their inputs, the file previewed through serve-file.
  await page.goto(`${server.url}/bilans/bilan/${bilanId}/modifier`);
  assert((await page.inputValue('#custom_custom_observation_libre')) === 'Lit en suivant du doigt', 'custom value shown');
  assert((await page.inputValue('#symptomes_visuels')) === 'Céphalées <b>en fin de journée</b>', 'built-in value shown');
  await page.click('#bilan-form .tabs a:has-text("Tests numériques")');
  const stored = await page.getAttribute('.result-file[data-field=resultat_pvse]', 'data-path');
  assert(/^\d+\/practitioners\/\d+\/patients\/\d+\/bilans\/pvse_[0-9a-f]{8}\.png$/.test(stored), `stored path: ${stored}`);
  assert(await imageDrawn(page, '.result-file[data-field=resultat_pvse] img') > 0, 'stored file served and drawn');

  // An image pasted into another result field is stored and linked at once.
  await page.evaluate((bytes) => {
    const file = new File([new Uint8Array(bytes)], 'capture.png', { type: 'image/png' });
    const data = new DataTransfer();
    data.items.add(file);
    document.querySelector('.result-file[data-field=resultat_tvps] .paste-zone')
      .dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, [...png]);
  await page.waitForSelector('.result-file[data-field=resultat_tvps] img');
  const pasted = await page.getAttribute('.result-file[data-field=resultat_tvps]', 'data-path');
  assert(/^\d+\/cabinet\/patients\/\d+\/bilans\/clipboard_\d{8}_\d{6}_[0-9a-f]{8}\.png$/.test(pasted), `pasted path: ${pasted}`);
  assert(await imageDrawn(page, '.result-file[data-field=resultat_tvps] img') > 0, 'pasted image drawn');

  // The DEM panel comes back from the stored columns and is saved from the panel.
  await page.click('#bilan-form .tabs a:has-text("Test DEM")');
  await page.waitForSelector('#dem-classification:not([hidden])');
  assert((await page.inputValue('#dem-input-horizontal')) === '60', 'measures loaded');
  await page.click('#dem-enregistrer');
  await page.waitForSelector('#dem-status .alert-success');
  assert((await page.textContent('#dem-status')).includes('Données DEM sauvegardées'), 'DEM saved');

  await page.click(`#bilan-form .tabs a:has-text("${firstTab.name}")`);
  await page.fill('#custom_custom_observation_libre', 'Ne suit plus du doigt');
  await submit(page, '#bilan-form button[name=submit]');
  assert(new URL(page.url()).pathname === bilanPath, `after the edit: ${page.url()}`);
  main = await page.textContent('main');
  assert(main.includes('Bilan modifié avec succès !') && main.includes('Ne suit plus du doigt'), 'edit saved');
  await page.goto(`${server.url}/bilans/bilan/${bilanId}/modifier`);
  await page.click('#bilan-form .tabs a:has-text("Tests numériques")');
  assert((await page.getAttribute('.result-file[data-field=resultat_tvps]', 'data-path')) === pasted, 'pasted file kept by the edit');

  // Validated, then deleted from the assessment page.
  await page.goto(`${server.url}${bilanPath}`);
  // The mail form reads what it can send, and shows the server's refusals as text.
  await page.waitForFunction(() => document.getElementById('bilan-email-attachment').textContent.length > 0);
  assert((await page.textContent('#bilan-email-attachment')).includes('sans pièce jointe'), 'no report to attach');
  await page.click('#bilan-email-form button[type=submit]');
  await page.waitForSelector('#bilan-email-status .alert-error');
  assert((await page.textContent('#bilan-email-status')).includes('Au moins un destinataire est requis'), 'empty list refused');
  await page.fill('#bilan-email-to', 'lou@exemple.fr; <b>pas-une-adresse</b>');
  await page.click('#bilan-email-form button[type=submit]');
  await page.waitForFunction(() => document.getElementById('bilan-email-status').textContent.includes('Email invalide'));
  assert((await page.textContent('#bilan-email-status')).includes('Email invalide: <b>pas-une-adresse</b>'), 'bad address named as text');
  await submit(page, `form[action$="/bilan/${bilanId}/valider"] button[type=submit]`);
  assert((await page.textContent('main')).includes('Bilan validé avec succès !'), 'validated');
  await submit(page, `form[action$="/bilan/${bilanId}/delete"] button[type=submit]`);
  assert((await page.textContent('main')).includes('Bilan supprimé définitivement.'), 'deleted');
  const gone = await page.request.get(`${server.url}${bilanPath}`, { maxRedirects: 0 });
  assert(gone.status() === 404, `deleted assessment answers ${gone.status()}`);
  assert(pageErrors.length === 0, `script errors: ${pageErrors.join('; ')}`);
}, { install: 'assessment' });
