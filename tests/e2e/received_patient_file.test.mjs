// A file received from outside is attached to a patient from the patient page and opened from there:
// the PDF comes back as sent, shown in the browser; a second file that is no PDF is offered as a download.
import { withPage, assert, signIn } from './lib/harness.mjs';

const pdf = Buffer.from('%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n');

await withPage('a PDF is uploaded for a patient and opened', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);

  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'durand');
  await page.fill('#prenom', 'paul');
  await page.fill('#date_naissance', '1975-09-30');
  await page.selectOption('#sexe', 'M');
  await Promise.all([page.waitForLoadState('load'), page.click('main button[type=submit][name=submit]')]);
  const patientPath = new URL(page.url()).pathname;
  assert(/^\/patients\/patient\/\d+$/.test(patientPath), `patient created: ${page.url()}`);
  assert((await page.textContent('#documents')).includes('Aucun fichier reçu.'), 'no file yet');

  await page.setInputFiles('#fichier-recu', { name: 'Compte rendu ophtalmo.pdf', mimeType: 'application/pdf', buffer: pdf });
  await page.fill('#fichier-recu-description', 'Courrier du Dr Leroy');
  await Promise.all([page.waitForEvent('load'), page.click('#fichier-recu-form button[type=submit]')]);
  const listed = await page.textContent('#fichiers-recus');
  assert(listed.includes('Compte_rendu_ophtalmo.pdf') && listed.includes('Courrier du Dr Leroy'), `listed: ${listed}`);
  assert((await page.textContent('#timeline')).includes('Compte_rendu_ophtalmo.pdf'), 'on the timeline');

  // Opened from its link: a new tab showing the PDF, bytes unchanged.
  const link = page.locator('#fichiers-recus a[target=_blank]').first();
  const [answer] = await Promise.all([
    page.context().waitForEvent('response', (r) => r.url().includes('/download?inline=true')),
    link.click(),
  ]);
  assert(answer.status() === 200, `open status ${answer.status()}`);
  const headers = await answer.allHeaders();
  assert((headers['content-type'] || '').startsWith('application/pdf'), `type ${headers['content-type']}`);
  assert((headers['content-disposition'] || '').startsWith('inline;'), `disposition ${headers['content-disposition']}`);
  const body = await page.request.get(answer.url());
  assert(Buffer.compare(await body.body(), pdf) === 0, 'the PDF comes back as sent');

  // A page of markup is never shown: asked inline, it still comes as an attachment.
  await page.setInputFiles('#fichier-recu', { name: 'page.html', mimeType: 'text/html', buffer: Buffer.from('<script>alert(1)</script>') });
  await Promise.all([page.waitForEvent('load'), page.click('#fichier-recu-form button[type=submit]')]);
  const href = await page.locator('#fichiers-recus li:has-text("page.html") a[target=_blank]').getAttribute('href');
  const html = await page.request.get(`${server.url}${href}`);
  assert((html.headers()['content-disposition'] || '').startsWith('attachment;'), 'markup as an attachment');
}, { install: 'received-file' });
