// « Générer avec IA » in the office editor of an assessment's report, reached from the assessment's page
// (« Éditeur bureautique »), against the document server and AI provider stand-ins: the editor first opens
// on the placeholder, a practice out of its monthly quota is told so in French, and a generation writes the
// report's DOCX and opens the editor again on it under a new key.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { withPage, assert, signIn } from './lib/harness.mjs';

const docserver = process.env.QN_TEST_DOCSERVER_URL;
const secret = process.env.QN_TEST_DOCSERVER_SECRET;
const fake = process.env.QN_TEST_AI_URL;
const model = `e2e-office-ia-${process.pid}`;
const submit = async (page, selector) => Promise.all([page.waitForLoadState('load'), page.click(selector)]);

if (!docserver || !secret || !fake) {
  console.log('ok - office AI report # SKIP QN_TEST_DOCSERVER_URL or QN_TEST_AI_URL not set');
} else {
  await withPage('the office editor\'s « Générer avec IA » writes the report and reopens the editor on it', async ({ page, server, installation }) => {
    const sql = (text) => execFileSync('sqlite3', [installation.database, text]).toString().trim();
    sql(`UPDATE parametres_globaux_editeur SET app_internal_url = '${server.url}' WHERE id = 1`);
    const behaviour = await fetch(`${fake}/__behaviour`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model, markdown: '# Conclusion\n\nVision binoculaire normale.' }) });
    assert(behaviour.ok, 'fake provider set up');
    await signIn(page, server.url, 'admin', installation.password);

    await page.goto(`${server.url}/patients/patient/create`);
    await page.fill('#nom', 'Garnier');
    await page.fill('#prenom', 'Hugo');
    await page.fill('#date_naissance', '2013-09-12');
    await page.selectOption('#sexe', 'M');
    await submit(page, 'main button[type=submit][name=submit]');
    const patientId = new URL(page.url()).pathname.split('/').pop();
    await page.goto(`${server.url}/bilans/patient/${patientId}/nouveau`);
    await submit(page, '#bilan-form button[name=submit]');
    const bilanPath = new URL(page.url()).pathname;
    assert(/^\/bilans\/bilan\/\d+$/.test(bilanPath), `assessment created: ${page.url()}`);

    // « Éditeur bureautique » opens the editor on the placeholder that asks for « Générer avec IA ».
    await submit(page, `main a[href="${bilanPath}/onlyoffice"]`);
    const openedPast = async (previous) => (await page.waitForFunction((key) => {
      const e = window.__fakeDocEditor;
      return e && e.open && e.config.document.key !== key ? e : null;
    }, previous)).jsonValue();
    let editor = await openedPast(null);
    assert(editor.open.ok, `placeholder opened: ${JSON.stringify(editor.open)}`);
    const placeholder = { key: editor.config.document.key, sha256: editor.open.sha256 };
    await page.waitForSelector('#rapport-office-provider option[value=compatible]', { state: 'attached' });

    // Out of this month's quota: the refusal is told, the editor stays on what it showed.
    await page.click('#rapport-office-generer');
    await page.waitForSelector('#rapport-office-status .alert-error');
    const refusal = await page.textContent('#rapport-office-status');
    assert(refusal.includes("Vous avez atteint la limite mensuelle d'utilisation de l'IA"), `quota: ${refusal}`);
    assert((await page.evaluate(() => window.__fakeDocEditor.config.document.key)) === placeholder.key, 'editor left as it was');

    // With room in the quota: the report is written, and the editor opens again on the new file.
    sql('UPDATE parametres_ia SET usage_limit_per_month = 100');
    await page.click('#rapport-office-generer');
    await page.waitForSelector('#rapport-office-status .alert-success');
    assert((await page.textContent('#rapport-office-status')).includes('Rapport IA OnlyOffice généré avec succès avec compatible'),
      await page.textContent('#rapport-office-status'));
    editor = await openedPast(placeholder.key);
    assert(editor.open.ok && editor.open.sha256 !== placeholder.sha256, `reopened on the report: ${JSON.stringify(editor.open)}`);

    // The assessment's « Rapport DOCX » is the file the editor opened.
    await submit(page, `main a[href="${bilanPath}"]`);
    const docx = page.locator(`main a[href="${bilanPath}/rapport-ia-docx"]`);
    assert(await docx.count() === 1, 'report DOCX offered');
    const download = await page.context().request.get(`${server.url}${bilanPath}/rapport-ia-docx`);
    assert(download.status() === 200, `download: ${download.status()}`);
    const sha256 = createHash('sha256').update(await download.body()).digest('hex');
    assert(sha256 === editor.open.sha256, 'the stored report is the one the editor opened');
  }, {
    install: 'office-ai',
    prepare: ({ database }) => {
      execFileSync('sqlite3', [database, `
        INSERT INTO parametres_globaux_editeur (id, editor_type, onlyoffice_url) VALUES (1, 'onlyoffice', '${docserver}');
        INSERT INTO parametres_globaux_ia (ia_globally_enabled, compatible_enabled, compatible_base_url, compatible_model)
          VALUES (1, 1, '${fake}/v1', '${model}');
        INSERT INTO parametres_ia (cabinet_id, ia_enabled, ia_provider, anonymize_data, usage_limit_per_month,
                                   current_month_usage, last_reset_date, created_at, updated_at)
          SELECT cabinet_id, 1, 'compatible', 1, 1, 1, datetime('now'), datetime('now'), datetime('now')
          FROM users WHERE username = 'admin';`]);
    },
    env: { ONLYOFFICE_JWT_SECRET: secret },
  });
}
