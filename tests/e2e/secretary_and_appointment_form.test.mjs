// A practice's day from the menus: the practitioner creates the secretary, opens her patients and planning
// to her from the sharing page the settings lead to, and books a pending appointment through the form (the
// only practitioner chosen already, the patient kept when the form comes back with an error); the calendar
// opens on the asked week, tells the pending appointment apart and brings its card into view; the
// secretary then finds the patient and the appointment. The appointment, service, absence and expense
// forms' text fields take their columns' lengths.
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

const submit = async (page, selector) => Promise.all([page.waitForEvent('load'), page.click(selector)]);
const menu = async (page, label) => submit(page, `.nav-links a:has-text("${label}")`);

await withPage('the secretary works on what the practitioner opened to her; the appointment form keeps its choices', async ({ page, server, installation }) => {
  const sql = (text) => execFileSync('sqlite3', [installation.database, text]).toString().trim();
  await signIn(page, server.url, 'admin', installation.password);
  const admin = sql("SELECT id FROM users WHERE username = 'admin'");

  // The secretary.
  await menu(page, 'Utilisateurs');
  await submit(page, 'a[href="/auth/user/create"]');
  const secretaryPassword = 'accueil-' + randomBytes(6).toString('hex');
  await page.fill('#username', 'accueil');
  await page.fill('#email', 'accueil@cabinet.fr');
  await page.fill('#first_name', 'Sophie');
  await page.fill('#last_name', 'Accueil');
  await page.fill('#password', secretaryPassword);
  await page.fill('#confirm_password', secretaryPassword);
  await page.selectOption('#role', { label: 'Secrétaire' });
  await submit(page, 'button[type=submit]');
  assert((await page.textContent('main')).includes('Sophie Accueil'), `secretary created: ${await page.textContent('main')}`);

  // A patient of the practitioner.
  await menu(page, 'Patients');
  await submit(page, 'main a[href="/patients/patient/create"]');
  await page.fill('#nom', 'Partage');
  await page.fill('#prenom', 'Lou');
  await page.fill('#date_naissance', '2014-02-03');
  await page.selectOption('#sexe', 'F');
  await submit(page, 'main button[type=submit][name=submit]');
  const patient = new URL(page.url()).pathname.split('/').pop();
  assert(/^\d+$/.test(patient), `patient page: ${page.url()}`);

  // Her patients and planning opened to the secretary, from the settings.
  await menu(page, 'Paramètres');
  await submit(page, 'a:has-text("Partage praticien")');
  const row = page.locator('#sharing-colleagues tr[data-colleague]', { hasText: 'Sophie Accueil' });
  await row.waitFor();
  for (const index of [0, 1]) {
    await row.locator('input[type=checkbox]').nth(index).check();
    await page.locator('#sharing-status .alert-success').waitFor();
    await page.waitForFunction(() => !document.querySelector('#sharing-status .alert-error'));
  }

  // The appointment form: the only practitioner is chosen; an error keeps the patient picked by name.
  await menu(page, 'Planning');
  await submit(page, 'a:has-text("Nouveau rendez-vous")');
  assert(await page.inputValue('#orthoptiste_id') === admin, 'the only practitioner is preselected');
  // The reason and the quick patient's fields hold no more than their columns.
  const maxlengths = async (pairs) => {
    for (const [selector, length] of pairs) {
      const found = await page.getAttribute(selector, 'maxlength');
      assert(found === length, `${selector} maxlength ${found}, expected ${length}`);
    }
  };
  await maxlengths([['#motif', '200'], ['#patient_nom', '100'], ['#patient_prenom', '100'],
                    ['#patient_telephone', '20'], ['#patient_email', '120']]);
  await page.fill('#patient-lookup', 'Parta');
  const choice = page.locator('#patient-results button.lookup-choice').first();
  await choice.waitFor();
  await choice.click();
  await page.fill('#date_debut', '2031-03-12T10:00');
  await page.fill('#date_fin', '2031-03-12T09:00');
  await page.fill('#motif', 'Bilan');
  await page.selectOption('#statut', 'en_attente');
  await submit(page, 'main button[type=submit]');
  assert(new URL(page.url()).pathname === '/planning/rdv/nouveau', `the form comes back: ${page.url()}`);
  assert(await page.inputValue('#patient_id') === patient, 'the patient stays chosen');
  assert((await page.inputValue('#patient-lookup')).toUpperCase().includes('PARTAGE'), 'and named');
  await page.fill('#date_fin', '2031-03-12T10:30');
  await submit(page, 'main button[type=submit]');
  assert(new URL(page.url()).pathname === '/planning/', `booked: ${page.url()} ${await page.textContent('main')}`);

  // The calendar on the asked week: the pending appointment looks apart, and its card comes into view.
  await page.goto(`${server.url}/planning/?date=2031-03-12`);
  const pending = page.locator('.fc-event.event-statut-en_attente');
  await pending.first().waitFor();
  assert((await page.textContent('.fc-toolbar-title')).includes('2031'), 'the asked week is shown');
  await pending.first().click();
  await page.waitForFunction(() => {
    const card = document.getElementById('rdv-details');
    if (!card || card.hidden) return false;
    const r = card.getBoundingClientRect();
    return r.top >= 0 && r.top < window.innerHeight;
  });

  // The service and expense forms, from the menus, bound to their columns too.
  await menu(page, 'Planning');
  await submit(page, 'main a[href="/planning/prestations"]');
  await submit(page, 'main a[href="/planning/prestation/nouvelle"]');
  await maxlengths([['#nom', '100']]);
  await menu(page, 'Planning');
  await submit(page, 'main a[href="/planning/absences"]');
  await submit(page, 'main a[href="/planning/absence/nouvelle"]');
  await maxlengths([['#motif', '200']]);
  await menu(page, 'Comptabilité');
  await submit(page, 'main a[href="/comptabilite/depenses"]');
  await submit(page, '#new-depense');
  await maxlengths([['#fournisseur', '150']]);

  // The secretary finds the patient and the appointment.
  await submit(page, 'a[href="/auth/logout"]');
  await signIn(page, server.url, 'accueil', secretaryPassword);
  await menu(page, 'Patients');
  assert((await page.textContent('main')).includes('PARTAGE'), 'the secretary sees the opened patient');
  await menu(page, 'Planning');
  await page.goto(`${server.url}/planning/?date=2031-03-12`);
  await page.locator('.fc-event').first().waitFor();
}, {
  install: 'secretary',
  prepare: (installation) => {
    // The administrator also practises, so that the appointment page offers him.
    execFileSync('sqlite3', [installation.database, `
    UPDATE users SET role_id = (SELECT id FROM roles WHERE name = 'Praticien'), first_name = 'Léa', last_name = 'Martin'
    WHERE username = 'admin';
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
