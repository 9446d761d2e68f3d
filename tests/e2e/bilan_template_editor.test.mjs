// The practice's report template in the office editor page against the document server stand-in (scripts/test
// starts it: QN_TEST_DOCSERVER_URL): the page opens the server's editor on the default template, the server
// saves an edit through the signed callback, and the page's reset puts the default template back in the editor.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

const docserver = process.env.QN_TEST_DOCSERVER_URL;
const secret = process.env.QN_TEST_DOCSERVER_SECRET;

if (!docserver || !secret) {
  console.log('ok - report template editor # SKIP QN_TEST_DOCSERVER_URL not set');
} else {
  const opened = (page) => page.waitForFunction(() => {
    const box = document.querySelector('.fake-docserver-editor');
    return box && box.getAttribute('data-state') !== 'opening' && window.__fakeDocEditor.open;
  });

  await withPage('the report template is edited in the office editor, saved, then reset', async ({ page, server, installation }) => {
    // The document server reaches the application at the address the settings give, never the browser's Host.
    execFileSync('sqlite3', [installation.database,
      `UPDATE parametres_globaux_editeur SET app_internal_url = '${server.url}' WHERE id = 1`]);
    await signIn(page, server.url, 'admin', installation.password);
    page.on('dialog', (dialog) => dialog.accept());

    await page.goto(`${server.url}/bilans/template-rapport`);
    await opened(page);
    const first = await page.evaluate(() => window.__fakeDocEditor);
    assert(first.open.ok, `editor opened: ${JSON.stringify(first.open)}`);
    assert(/^Template_Rapport_Cabinet_\d+$/.test(first.open.title), `title: ${first.open.title}`);
    assert(first.open.canSave, 'a practitioner of the practice edits the template');

    await page.evaluate(() => { window.__fakeDocEditorText = 'En-tête du cabinet modifié'; });
    await page.click('.fake-docserver-save');
    await page.waitForFunction(() => ['saved', 'error'].includes(
      document.querySelector('.fake-docserver-editor').getAttribute('data-state')));
    const saved = await page.evaluate(() => window.__fakeDocEditor.save);
    assert(saved.ok, `save answered: ${JSON.stringify(saved)}`);

    await page.reload();
    await opened(page);
    const reopened = await page.evaluate(() => window.__fakeDocEditor.open);
    assert(reopened.sha256 === saved.sha256, 'the editor reopens on the saved template');

    // The reset answers, and the editor opens again on the default template.
    await page.evaluate(() => { window.__fakeDocEditor.open = null; });
    await page.click('[data-template-reset]');
    await page.waitForFunction(() => window.__fakeDocEditor && window.__fakeDocEditor.open);
    const message = await page.textContent('[data-onlyoffice-message]');
    assert(message.includes('Template réinitialisé'), `message: ${message}`);
    const afterReset = await page.evaluate(() => window.__fakeDocEditor.open);
    assert(afterReset.ok && afterReset.sha256 !== saved.sha256, 'the edited template is gone');
    assert(afterReset.title === first.open.title, `title after reset: ${afterReset.title}`);
  }, {
    install: 'office',
    prepare: ({ database }) => {
      execFileSync('sqlite3', [database,
        `INSERT INTO parametres_globaux_editeur (id, editor_type, onlyoffice_url) VALUES (1, 'onlyoffice', '${docserver}')`]);
    },
    env: { ONLYOFFICE_JWT_SECRET: secret },
  });
}
