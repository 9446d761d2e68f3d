// A certificate from the practice's own template, through the real pages: the default templates are
// created and one is edited on the settings page, the certificate form takes the template's text and
// previews it with the patient's data, and the saved certificate prints with the placeholders replaced.
import { withPage, assert, signIn } from './lib/harness.mjs';

const submit = async (page, selector) => Promise.all([page.waitForLoadState('load'), page.click(selector)]);
// A button whose script calls an endpoint, then reloads the page.
const reloads = async (page, selector) => Promise.all([page.waitForEvent('load'), page.click(selector)]);

await withPage('a certificate is written from an edited template, previewed, saved and printed', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);

  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'martin');
  await page.fill('#prenom', 'anne');
  await page.fill('#date_naissance', '1990-04-12');
  await page.selectOption('#sexe', 'F');
  await submit(page, 'main button[type=submit][name=submit]');
  const patientId = new URL(page.url()).pathname.split('/').pop();
  assert(/^\d+$/.test(patientId), `patient created: ${page.url()}`);

  // Settings: the four defaults, then one certificate template retitled and rewritten.
  await page.goto(`${server.url}/documents/settings`);
  await reloads(page, '#templates-defaults');
  const certificates = page.locator('[data-template-section="attestation"] li');
  assert((await certificates.count()) === 2, 'two default certificate templates');
  assert((await page.locator('[data-template-section="ordonnance"] li').count()) === 2, 'two default prescription templates');
  await page.click('[data-template-section="attestation"] li:has-text("Attestation de Présence") [data-template-edit]');
  await page.waitForSelector('#template-editor:not([hidden])');
  assert((await page.inputValue('#template-texte')).includes('{{PATIENT}}'), 'template text loaded into the editor');
  await page.fill('#template-titre', 'Présence à la séance');
  await page.fill('#template-texte', 'Je certifie que {{PATIENT}} était présente.\nFait pour servir ce que de droit.');
  await reloads(page, '#template-enregistrer');
  assert((await page.textContent('[data-template-section="attestation"]')).includes('Présence à la séance'), 'new title listed');

  // The certificate form: the template fills the text, the preview replaces the placeholder.
  await page.goto(`${server.url}/documents/attestation/create/${patientId}`);
  const option = await page.locator('#template-choice option', { hasText: 'Présence à la séance' }).getAttribute('value');
  await page.selectOption('#template-choice', option);
  await page.waitForFunction(() => document.getElementById('contenu').value.includes('{{PATIENT}}'));
  assert((await page.inputValue('#template_id')) === option, 'chosen template recorded');
  await page.click('#apercu-bouton');
  await page.waitForSelector('#apercu:not([hidden])');
  const preview = await page.textContent('#apercu-texte');
  assert(preview.includes('Anne MARTIN était présente.'), `preview: ${preview}`);
  assert(!preview.includes('{{'), 'no placeholder left in the preview');

  // Saved: the print view shows the text with the name, on its own lines, and prints.
  await page.addInitScript(() => { window.__printed = 0; window.print = () => { window.__printed += 1; }; });
  await submit(page, '#attestation-form button[type=submit]');
  assert(/^\/documents\/\d+\/print$/.test(new URL(page.url()).pathname), `after saving: ${page.url()}`);
  assert((await page.textContent('main')).includes('Attestation créée avec succès.'), 'creation message');
  const text = await page.innerText('.document-text');
  assert(text.includes('Je certifie que Anne MARTIN était présente.\nFait pour servir'), `printed text: ${text}`);
  await page.click('[data-print]');
  assert((await page.evaluate(() => window.__printed)) === 1, 'print asked once');
}, { install: 'certificate' });
