// « Reformuler » on a passage selected in the AI report's rich-text editor, reached from the assessment's
// page: the provider stand-in receives the passage and the optional instruction, its proposal replaces the
// passage only once accepted (and is saved with the report), a dropped proposal changes nothing, and a
// provider failure is told in French.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

const fake = process.env.QN_TEST_AI_URL;
const model = `e2e-reformulation-${process.pid}`;
const submit = async (page, selector) => Promise.all([page.waitForLoadState('load'), page.click(selector)]);

const behave = async (behaviour) => {
  const res = await fetch(`${fake}/__behaviour`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model, ...behaviour }) });
  assert(res.ok, 'fake provider set up');
};
const lastPrompt = async () => {
  const received = await (await fetch(`${fake}/__requests?model=${encodeURIComponent(model)}`)).json();
  return JSON.stringify(received[received.length - 1].body);
};

if (!fake) {
  console.log('ok - skipped: QN_TEST_AI_URL unset (run through scripts/test)');
} else {
  await withPage('a selected passage of the AI report is reformulated, accepted or dropped', async ({ page, server, installation }) => {
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await behave({ markdown: '# Conclusion\n\nVision binoculaire normale.\n\nRééducation à prévoir.' });
    await signIn(page, server.url, 'admin', installation.password);

    await page.goto(`${server.url}/patients/patient/create`);
    await page.fill('#nom', 'Roux');
    await page.fill('#prenom', 'Léna');
    await page.fill('#date_naissance', '2014-06-01');
    await page.selectOption('#sexe', 'F');
    await submit(page, 'main button[type=submit][name=submit]');
    const patientId = new URL(page.url()).pathname.split('/').pop();
    await page.goto(`${server.url}/bilans/patient/${patientId}/nouveau`);
    await submit(page, '#bilan-form button[name=submit]');
    const bilanPath = new URL(page.url()).pathname;
    assert(/^\/bilans\/bilan\/\d+$/.test(bilanPath), `assessment created: ${page.url()}`);

    // From the assessment's page to its report editor, where the report is written first.
    await submit(page, `main a[href="${bilanPath}/rapport-ia"]`);
    await page.waitForSelector('#rapport-ia-provider option[value=compatible]', { state: 'attached' });
    await page.click('#rapport-ia-generer');
    await page.waitForSelector('#rapport-ia-status .alert-success');
    assert(await page.isDisabled('#rapport-ia-reformuler'), 'nothing selected: nothing to reformulate');

    const editor = page.locator('#rapport-ia-quill .ql-editor');
    const select = async (text) => {
      await editor.locator('p', { hasText: text }).click();
      await page.keyboard.press('Home');
      await page.keyboard.press('Shift+End');
      await page.click('#rapport-ia-reformuler');
      await page.waitForSelector('#rapport-ia-reformulation:not([hidden])');
      assert((await page.textContent('#rapport-ia-passage')) === text, `passage: ${await page.textContent('#rapport-ia-passage')}`);
    };

    // Accepted: the proposal replaces the passage, with the instruction given to the provider.
    await behave({ markdown: '  La vision binoculaire est normale.\n' });
    await select('Vision binoculaire normale.');
    await page.fill('#rapport-ia-instruction', 'Soyez plus concis');
    await page.click('#rapport-ia-reformuler-lancer');
    await page.waitForSelector('#rapport-ia-proposition:not([hidden])');
    assert((await page.textContent('#rapport-ia-proposition-texte')) === 'La vision binoculaire est normale.', 'proposal trimmed');
    assert((await page.textContent('#rapport-ia-status')).includes('Texte reformulé avec succès avec compatible'), 'said');
    const asked = await lastPrompt();
    assert(asked.includes('INSTRUCTION: Soyez plus concis') && asked.includes('TEXTE ORIGINAL:\\nVision binoculaire normale.'),
      `prompt: ${asked}`);
    assert(!(await editor.textContent()).includes('La vision binoculaire est normale.'), 'nothing replaced before the choice');
    await page.click('#rapport-ia-accepter');
    assert(await page.isHidden('#rapport-ia-reformulation'), 'panel closed');
    let text = await editor.textContent();
    assert(text.includes('La vision binoculaire est normale.') && !text.includes('Vision binoculaire normale.'), `accepted: ${text}`);

    // Dropped: without an instruction the default one is sent, and the report stays as it was.
    await behave({ markdown: 'Une rééducation sera proposée.' });
    await select('Rééducation à prévoir.');
    await page.fill('#rapport-ia-instruction', '');
    await page.click('#rapport-ia-reformuler-lancer');
    await page.waitForSelector('#rapport-ia-proposition:not([hidden])');
    assert((await lastPrompt()).includes('INSTRUCTION: Reformulez ce texte de manière plus claire et professionnelle'), 'default instruction');
    await page.click('#rapport-ia-rejeter');
    text = await editor.textContent();
    assert(text.includes('Rééducation à prévoir.') && !text.includes('Une rééducation sera proposée.'), `dropped: ${text}`);

    // A provider failure is told in French and proposes nothing.
    await behave({ status: 500, body: 'panne du fournisseur' });
    await select('Rééducation à prévoir.');
    await page.click('#rapport-ia-reformuler-lancer');
    await page.waitForSelector('#rapport-ia-status .alert-error');
    const said = await page.textContent('#rapport-ia-status');
    assert(said.startsWith('Erreur lors de la reformulation'), `failure: ${said}`);
    assert(await page.isHidden('#rapport-ia-proposition'), 'no proposal after a failure');

    // The accepted passage is saved with the report.
    await page.click('#rapport-ia-enregistrer');
    await page.waitForSelector('#rapport-ia-status .alert-success:has-text("Rapport sauvegardé avec succès")');
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#rapport-ia-quill .ql-editor').textContent.includes('La vision binoculaire est normale.'));
    assert(pageErrors.length === 0, `script errors: ${pageErrors.join('; ')}`);
  }, {
    install: 'ai-reformulation',
    prepare: (installation) => {
      execFileSync('sqlite3', [installation.database,
        `INSERT INTO parametres_globaux_ia (ia_globally_enabled, compatible_enabled, compatible_base_url, compatible_model)
         VALUES (1, 1, '${fake}/v1', '${model}');`]);
    },
  });
}
