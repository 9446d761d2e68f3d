// « Ajouter en comptabilité » in a practice as the bootstrap makes it (assessment types, no act yet),
// reached from the menus: the assessment form says before the save that nothing will be billed, a save
// says why beside its success, and the default acts offered on the form make the next assessment billed
// with the act and price the form showed.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the assessment form names the act it will bill and offers the default acts', async ({ page, server, installation }) => {
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  const sql = (query) => execFileSync('sqlite3', [installation.database, query]).toString().trim();
  await signIn(page, server.url, 'admin', installation.password);

  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'factur');
  await page.fill('#prenom', 'léon');
  await page.fill('#date_naissance', '2016-02-03');
  await page.selectOption('#sexe', 'M');
  await Promise.all([page.waitForEvent('load'), page.click('main button[type=submit][name=submit]')]);
  const patientPath = new URL(page.url()).pathname;
  assert(/^\/patients\/patient\/\d+$/.test(patientPath), `after creation: ${page.url()}`);

  // The patient list, the patient's page, « Nouveau bilan ».
  const openNewAssessment = async () => {
    await Promise.all([page.waitForEvent('load'), page.click('.nav-links a:has-text("Patients")')]);
    await Promise.all([page.waitForURL((u) => u.pathname === patientPath), page.click(`main a[href="${patientPath}"]`)]);
    await Promise.all([page.waitForURL((u) => u.pathname === `/bilans${patientPath.replace('/patients', '')}/nouveau`),
      page.click('main a:has-text("Nouveau bilan")')]);
  };
  const saveAssessment = () => Promise.all([page.waitForURL((u) => /^\/bilans\/bilan\/\d+$/.test(u.pathname)),
    page.click('#bilan-form button[name="submit"]')]);

  // No act yet: said before the save, with the box ticked as it is by default.
  await openNewAssessment();
  assert(await page.isChecked('#ajouter_en_comptabilite'), 'the billing box is ticked');
  await page.waitForSelector('#acte-facture .alert-warning');
  assert((await page.textContent('#acte-facture')).includes('ce bilan ne sera pas ajouté en comptabilité'),
    `before the save: ${await page.textContent('#acte-facture')}`);
  await saveAssessment();
  const saved = await page.textContent('main');
  assert(saved.includes('Bilan créé avec succès !'), 'the assessment is saved');
  assert(saved.includes('Aucune séance n\u2019a été ajoutée en comptabilité') || saved.includes("Aucune séance n'a été ajoutée en comptabilité"),
    `the reason nothing was billed: ${saved}`);
  assert(sql('SELECT COUNT(*) FROM seances') === '0', 'nothing billed');

  // The default acts added from the form, which then names the act and its price; the save bills it.
  await openNewAssessment();
  await page.waitForSelector('#acte-facture-seed');
  await page.click('#acte-facture-seed');
  await page.waitForFunction(() => document.querySelector('#acte-facture').textContent.includes('Acte facturé'));
  const shown = await page.textContent('#acte-facture');
  assert(/\d+ acte\(s\) par défaut ajoutés\./.test(shown), `seeding reported: ${shown}`);
  const named = /Acte facturé : (.+) — (\d+,\d\d)\s€/.exec(shown);
  assert(named, `act and price shown: ${shown}`);
  await saveAssessment();
  const billed = await page.textContent('main');
  assert(billed.includes('Bilan créé avec succès !') && !billed.includes('Aucune séance'), `billed: ${billed}`);
  const row = sql('SELECT a.nom FROM seances s JOIN acte_types a ON a.id = s.acte_type_id');
  assert(row === named[1], `billed act ${row}, shown ${named[1]}`);
  // The acts belong to the user who asked for them.
  assert(sql("SELECT COUNT(*) FROM acte_types WHERE created_by <> (SELECT id FROM users WHERE username = 'admin')") === '0',
    'seeded acts made by the user who asked');
  assert(pageErrors.length === 0, `script errors: ${pageErrors.join('; ')}`);
}, { install: 'assessment-billing' });
