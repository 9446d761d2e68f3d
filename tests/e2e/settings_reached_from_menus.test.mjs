// A new installation as its administrator meets it: every settings page is reached through the menus (the
// header's « Paramètres », then the settings navigation), none ends on a refusal or an error, and an
// assessment is started from a new patient's page with the default types bootstrap gave the practice.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('a new administrator reaches every settings page from the menus and starts an assessment', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await Promise.all([page.waitForLoadState('load'), page.click('nav a[href="/parametres/praticien"]')]);
  const links = await page.$$eval('#navigation-parametres a', (as) => as.map((a) => ({ href: a.getAttribute('href'), text: a.textContent.trim() })));
  assert(links.length >= 8, `settings navigation: ${JSON.stringify(links)}`);
  for (const { href, text } of links) {
    await page.goto(`${server.url}/parametres/praticien`);
    const [response] = await Promise.all([
      page.waitForNavigation(),
      page.click(`#navigation-parametres a[href="${href}"]`),
    ]);
    assert(response.status() === 200, `« ${text} » answered ${response.status()}`);
    assert(new URL(page.url()).pathname === new URL(href, server.url).pathname, `« ${text} » went to ${page.url()}`);
    const refused = await page.locator('.alert-error, .alert-danger').count();
    assert(refused === 0, `« ${text} » shows an error: ${await page.textContent('main')}`);
  }

  // A patient, then « Nouveau bilan » from the patient's page.
  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'Premier');
  await page.fill('#prenom', 'Patient');
  await page.fill('#date_naissance', '2016-03-01');
  await page.selectOption('#sexe', 'M');
  await Promise.all([page.waitForLoadState('load'), page.click('main button[type=submit][name=submit]')]);
  const patientPath = new URL(page.url()).pathname;
  assert(/^\/patients\/patient\/\d+$/.test(patientPath), `after creation: ${page.url()}`);
  const patientId = patientPath.split('/').pop();
  await Promise.all([page.waitForLoadState('load'), page.click(`a[href="/bilans/patient/${patientId}/nouveau"]`)]);
  assert(new URL(page.url()).pathname === `/bilans/patient/${patientId}/nouveau`, `assessment start: ${page.url()}`);
  await page.waitForSelector('#bilan-form');
  assert(await page.locator('#bilan-form .tabs a').count() > 0, 'the assessment form shows its tabs');
}, { install: 'settings-menus' });
