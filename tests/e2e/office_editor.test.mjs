// A certificate opened in the office editor page against the document server stand-in (scripts/test
// starts it: QN_TEST_DOCSERVER_URL), reached through « Ouvrir dans l'éditeur » on its print view and in the
// patient's document list: the page loads the server's editor script, the server fetches the signed file
// address, saves through the signed callback, and the application then serves the new DOCX under a new key.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

const docserver = process.env.QN_TEST_DOCSERVER_URL;
const secret = process.env.QN_TEST_DOCSERVER_SECRET;

if (!docserver || !secret) {
  console.log('ok - office editor # SKIP QN_TEST_DOCSERVER_URL not set');
} else {
  const submit = async (page, selector = 'main button[type=submit][name=submit]') =>
    Promise.all([page.waitForLoadState('load'), page.click(selector)]);

  await withPage('a certificate is opened in the office editor, saved, and its new DOCX served', async ({ page, server, installation }) => {
    // The document server reaches the application at the address the settings give, never the browser's Host.
    execFileSync('sqlite3', [installation.database,
      `UPDATE parametres_globaux_editeur SET app_internal_url = '${server.url}' WHERE id = 1`]);
    await signIn(page, server.url, 'admin', installation.password);

    await page.goto(`${server.url}/patients/patient/create`);
    await page.fill('#nom', 'Lefebvre');
    await page.fill('#prenom', 'Anne');
    await page.fill('#date_naissance', '1990-02-03');
    await page.selectOption('#sexe', 'F');
    await submit(page);
    const patientId = new URL(page.url()).pathname.split('/').pop();
    assert(/^\d+$/.test(patientId), `patient page: ${page.url()}`);

    await page.goto(`${server.url}/documents/attestation/create/${patientId}`);
    await page.fill('#contenu', 'Je certifie avoir reçu {{PATIENT}} en consultation.');
    await submit(page, '#attestation-form button[type=submit]');
    const printPath = new URL(page.url()).pathname;
    const documentId = printPath.split('/')[2];
    assert(/^\/documents\/\d+\/print$/.test(printPath), `print view: ${page.url()}`);

    // The document list, reached from the patient's page, offers the editor on each document.
    await page.goto(`${server.url}/patients/patient/${patientId}`);
    await submit(page, `main a[href="/documents/patient/${patientId}"]`);
    const listed = page.locator(`main a[href="/documents/${documentId}/onlyoffice"]`);
    assert((await listed.textContent()).trim() === "Ouvrir dans l'éditeur", 'offered in the document list');

    // The editor page, opened from the print view, opens the stand-in's editor, which fetched the DOCX
    // through its signed address.
    await submit(page, `main a[href="/documents/${documentId}/print"]`);
    await submit(page, `main a[href="/documents/${documentId}/onlyoffice"]`);
    assert(new URL(page.url()).pathname === `/documents/${documentId}/onlyoffice`, `editor page: ${page.url()}`);
    const editor = page.locator('.fake-docserver-editor');
    await editor.waitFor();
    await page.waitForFunction(() => {
      const box = document.querySelector('.fake-docserver-editor');
      return box && box.getAttribute('data-state') !== 'opening';
    });
    const opened = await page.evaluate(() => window.__fakeDocEditor);
    assert(opened.open && opened.open.ok, `editor opened: ${JSON.stringify(opened.open)}`);
    assert(opened.open.title === 'Attestation - Anne LEFEBVRE.docx', `title: ${opened.open.title}`);
    assert(opened.open.canSave, 'the administrator may edit: a callback address is given');
    const firstKey = opened.config.document.key;

    // Saved: the stand-in posts its signed callback, the application fetches and stores the file.
    await page.evaluate(() => { window.__fakeDocEditorText = 'Texte enregistré depuis le navigateur'; });
    await page.click('.fake-docserver-save');
    await page.waitForFunction(() => {
      const state = document.querySelector('.fake-docserver-editor').getAttribute('data-state');
      return state === 'saved' || state === 'error';
    });
    const saved = await page.evaluate(() => window.__fakeDocEditor.save);
    assert(saved.ok, `save answered: ${JSON.stringify(saved)}`);

    // The file address now serves exactly what the editor saved.
    const served = await page.evaluate(async (url) => {
      const r = await fetch(url);
      const digest = await crypto.subtle.digest('SHA-256', await r.arrayBuffer());
      return { status: r.status, sha256: Array.from(new Uint8Array(digest)).map((b) => b.toString(16).padStart(2, '0')).join('') };
    }, opened.config.document.url);
    assert(served.status === 200, `file status ${served.status}`);
    assert(served.sha256 === saved.sha256, 'the served DOCX is the saved one');

    // A new opening carries a new key, so the document server does not serve its cached copy.
    await page.reload();
    await page.waitForFunction(() => window.__fakeDocEditor && window.__fakeDocEditor.open);
    const reopened = await page.evaluate(() => window.__fakeDocEditor);
    assert(reopened.open.ok && reopened.open.sha256 === saved.sha256, 'reopened on the saved file');
    assert(reopened.config.document.key !== firstKey, `key changed: ${firstKey}`);
  }, {
    install: 'office',
    prepare: ({ database }) => {
      execFileSync('sqlite3', [database,
        `INSERT INTO parametres_globaux_editeur (id, editor_type, onlyoffice_url) VALUES (1, 'onlyoffice', '${docserver}')`]);
    },
    env: { ONLYOFFICE_JWT_SECRET: secret },
  });
}
