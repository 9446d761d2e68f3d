// A billing session kept by hand in the running program: the administrator records one with a scanned
// prescription in PDF, opens the scan, changes the status from the list and downloads the certificate.
import { withPage, assert, signIn } from './lib/harness.mjs';

const submit = async (page, selector) => Promise.all([page.waitForEvent('load'), page.click(selector)]);
const scan = Buffer.from('%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n');

await withPage('a billing session with its prescription, its quick status and its certificate', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);

  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'martin');
  await page.fill('#prenom', 'léa');
  await page.fill('#date_naissance', '2015-04-12');
  await page.selectOption('#sexe', 'F');
  await submit(page, 'main button[type=submit][name=submit]');
  // The practice's default acts, as the assessment pages add them.
  const seeded = await page.evaluate(async () => {
    const csrf = document.querySelector('meta[name="csrf-token"]').content;
    const res = await fetch('/bilans/api/seed-actes-defaults', { method: 'POST', headers: { 'X-CSRFToken': csrf } });
    return res.json();
  });
  assert(seeded.success, `default acts: ${JSON.stringify(seeded)}`);

  await page.goto(`${server.url}/comptabilite/dashboard`);
  await submit(page, '#liste-seances');
  await submit(page, '#nouvelle-seance');
  await page.selectOption('#acte_categorie', 'bilan');
  await page.waitForFunction(() => document.querySelectorAll('#acte_type_id option').length > 1);
  const act = await page.locator('#acte_type_id option').nth(1).getAttribute('value');
  await page.selectOption('#acte_type_id', act);
  await page.waitForFunction(() => Number(document.getElementById('montant_total').value) > 0);
  assert(Number(await page.inputValue('#part_ameli')) > 0, 'the AMELI share from the tariff');

  await page.fill('#patient_display', 'mart');
  await page.waitForFunction(() => document.querySelectorAll('#patient-suggestions option').length === 1);
  const label = await page.locator('#patient-suggestions option').first().getAttribute('value');
  await page.fill('#patient_display', label);
  await page.waitForFunction(() => document.getElementById('patient_id').value !== '');
  await page.setInputFiles('#piece_jointe', { name: 'ordonnance.pdf', mimeType: 'application/pdf', buffer: scan });
  await submit(page, '#seance-form button[type=submit]');
  assert(new URL(page.url()).pathname === '/comptabilite/seances', `after saving: ${page.url()}`);
  assert((await page.textContent('body')).includes('Séance créée avec succès pour Léa MARTIN.'), 'creation message');

  // The scan opens deciphered, as a PDF.
  const href = await page.locator('#seances-table a', { hasText: 'Voir' }).getAttribute('href');
  const served = await page.request.get(`${server.url}${href}`);
  assert(served.status() === 200, `scan served: ${served.status()}`);
  assert(served.headers()['content-type'] === 'application/pdf', 'served as PDF');
  assert((await served.body()).equals(scan), 'the bytes sent come back');

  // The quick status from the list, kept after a reload.
  await page.selectOption('#seances-table select[data-role="quick-status"]', 'Payé');
  await page.waitForFunction(() => document.getElementById('seances-status').textContent.includes('Statut mis à jour avec succès'));
  await page.reload();
  assert((await page.textContent('#seances-table [data-role="statut"]')).trim() === 'Payé', 'status saved');

  // The certificate downloads as a PDF named after the patient.
  const certificate = await page.locator('#seances-table a', { hasText: 'Attestation' }).getAttribute('href');
  const pdf = await page.request.get(`${server.url}${certificate}`);
  assert(pdf.status() === 200, `certificate: ${pdf.status()}`);
  assert(pdf.headers()['content-type'] === 'application/pdf', 'certificate is a PDF');
  assert(/filename\*=UTF-8''attestation_L%C3%A9a_MARTIN_\d{8}\.pdf$/.test(pdf.headers()['content-disposition']),
    `certificate name: ${pdf.headers()['content-disposition']}`);
  assert((await pdf.body()).subarray(0, 4).toString() === '%PDF', 'PDF bytes');
}, { install: 'billing-sessions', env: { APP_CONFIG: 'development', ENCRYPTION_REDIS_URL: process.env.QN_TEST_KEYSTORE_REDIS_URL || 'redis://127.0.0.1:6379/15' } });
