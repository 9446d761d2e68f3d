// An AI report asked for from the assessment form: the fake provider receives the assessment's own field
// under its tab and the patient only as placeholders, and the assessment page shows the report rendered,
// the names put back and the answer's raw HTML as text.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

const fake = process.env.QN_TEST_AI_URL;
const model = `e2e-rapport-bilan-${process.pid}`;
const submit = async (page, selector) => Promise.all([page.waitForLoadState('load'), page.click(selector)]);

function enableFakeProvider(installation) {
  const sql = `INSERT INTO parametres_globaux_ia (ia_globally_enabled, compatible_enabled, compatible_base_url, compatible_model)
               VALUES (1, 1, '${fake}/v1', '${model}');`;
  execFileSync('sqlite3', [installation.database, sql]);
}

if (!fake) {
  console.log('ok - skipped: QN_TEST_AI_URL unset (run through scripts/test)');
} else {
  await withPage('a report asked for from the assessment form is written from its fields and shown on its page', async ({ page, server, installation }) => {
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    const behaviour = await fetch(`${fake}/__behaviour`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model, markdown: '## Conclusion\nBilan de {{PRENOM}} {{NOM}} <script>alert(1)</script>, signé {{PRATICIEN}}.' }) });
    assert(behaviour.ok, 'fake provider set up');
    await signIn(page, server.url, 'admin', installation.password);

    await page.goto(`${server.url}/patients/patient/create`);
    await page.fill('#nom', 'garnier');
    await page.fill('#prenom', 'élise');
    await page.fill('#date_naissance', '2016-02-29');
    await page.selectOption('#sexe', 'F');
    await submit(page, 'main button[type=submit][name=submit]');
    const patientId = new URL(page.url()).pathname.split('/').pop();
    assert(/^\d+$/.test(patientId), `patient created: ${page.url()}`);

    // The new assessment's form: one clinical field filled, the fake's provider chosen, the report asked for.
    await page.goto(`${server.url}/bilans/patient/${patientId}/nouveau`);
    await page.click('#bilan-form .tabs a:has-text("Conclusion")');
    const conclusion = page.locator('[name="conclusion_generale"]');
    assert((await conclusion.count()) === 1, 'the conclusion field is on the form');
    await conclusion.fill('Insuffisance de convergence décompensée');
    await page.selectOption('#ai-provider', 'compatible');
    await submit(page, 'button[name=generer_rapport_ia]');
    assert(/^\/bilans\/bilan\/\d+$/.test(new URL(page.url()).pathname), `assessment page: ${page.url()}`);
    const flash = await page.textContent('main');
    assert(flash.includes('rapport IA généré avec succès'), `flash: ${flash.slice(0, 400)}`);

    // What the provider received: the field under its tab, placeholders for the patient.
    const received = await (await fetch(`${fake}/__requests?model=${model}`)).json();
    assert(received.length === 1, `one call: ${received.length}`);
    const prompt = received[0].body.messages.map((m) => (typeof m.content === 'string' ? m.content : '')).join('\n');
    assert(prompt.includes('Insuffisance de convergence décompensée'), 'the filled field is in the prompt');
    assert(/--- SECTION [^\n]+ ---/.test(prompt), 'fields under their tab');
    assert(prompt.includes('- Prénom du patient: {{PRENOM}}'), 'first name as placeholder');
    assert(!prompt.toLowerCase().includes('garnier'), 'the surname never leaves');

    // The page shows the report rendered, names put back, the raw HTML as text.
    const report = page.locator('.bilan-rapport');
    assert((await report.locator('h2').textContent()).trim() === 'Conclusion', 'heading rendered');
    const text = await report.textContent();
    assert(text.includes('Bilan de Élise GARNIER') || text.toLowerCase().includes('bilan de élise garnier'), `names: ${text}`);
    assert(text.includes('<script>alert(1)</script>'), `raw HTML shown as text: ${text}`);
    assert((await report.locator('script').count()) === 0, 'no element made from the answer');
    assert(pageErrors.length === 0, `script errors: ${pageErrors.join('; ')}`);
  }, { install: 'ai-report-form', prepare: enableFakeProvider });
}
