// Every role's menus in a 1280 × 800 window: from each role's home page, the pages its menus lead to and
// the pages those lead to (one record of a kind stands for the others) are no wider than the window, and
// no link the page shows ends on a refusal (403, a server error, or a redirection that lands on an error
// message). The practice holds a patient with an assessment, a rehabilitation session and a billing
// session of the administrator, whose patients the secretary is given, and a portal account.
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';
import { crawl, WIDTH } from './lib/crawl.mjs';

const submit = async (page, selector) => Promise.all([page.waitForEvent('load'), page.click(selector)]);

await withPage('every role\'s pages fit 1280 px and show no link that refuses', async ({ page, server, installation }) => {
  const sql = (text) => execFileSync('sqlite3', [installation.database, text]).toString().trim();
  await page.setViewportSize({ width: WIDTH, height: 800 });
  await signIn(page, server.url, 'admin', installation.password);
  const cabinet = sql("SELECT cabinet_id FROM users WHERE username = 'admin'");
  const admin = sql("SELECT id FROM users WHERE username = 'admin'");

  // A practitioner and a secretary, created from the users page.
  const password = 'Equipe-' + randomBytes(6).toString('hex');
  for (const [login, first, role] of [['praticienne', 'Claire', 'Praticien(ne)'], ['accueil', 'Sophie', 'Secrétaire']]) {
    await page.goto(`${server.url}/auth/user/create`);
    await page.fill('#username', login);
    await page.fill('#email', `${login}@cabinet.fr`);
    await page.fill('#first_name', first);
    await page.fill('#last_name', 'Equipe');
    await page.fill('#password', password);
    await page.fill('#confirm_password', password);
    await page.selectOption('#role', { label: role });
    await submit(page, 'main button[type=submit]');
    assert((await page.textContent('main')).includes(`${first} Equipe`), `${role} created: ${await page.textContent('main')}`);
  }

  // A patient of the administrator, with his records.
  await page.goto(`${server.url}/patients/patient/create`);
  await page.fill('#nom', 'Largeur');
  await page.fill('#prenom', 'Jeanne');
  await page.fill('#date_naissance', '2015-04-02');
  await page.selectOption('#sexe', 'F');
  await page.fill('#email', 'jeanne.largeur@example.org');
  await submit(page, 'main button[type=submit][name=submit]');
  const patient = new URL(page.url()).pathname.split('/').pop();
  assert(/^\d+$/.test(patient), `patient page: ${page.url()}`);
  sql(`INSERT INTO bilans (cabinet_id, patient_id, orthophoniste_id, date_bilan, statut, date_creation, date_modification)
         VALUES (${cabinet}, ${patient}, ${admin}, '2026-02-03', 'valide', '2026-02-03 09:00:00', '2026-02-03 09:00:00');
       INSERT INTO seances_reeducation (cabinet_id, patient_id, date_seance, type_reeducation, axe_travaille, duree, created_by,
                                        created_at, is_visible, hidden_by_archive)
         VALUES (${cabinet}, ${patient}, '2026-02-10', 'neurovisuel', 'Poursuite', 30, ${admin}, '2026-02-10 10:00:00', 1, 0);
       INSERT INTO acte_types (cabinet_id, nom, categorie, tarif_ngap_ccam, is_active, created_by)
         VALUES (${cabinet}, 'Séance largeur', 'reeducation', 25.60, 1, ${admin});
       INSERT INTO seances (cabinet_id, patient_id, acte_type_id, orthoptiste_id, date_seance, montant_total, part_ameli,
                            part_mutuelle, disable_ameli, disable_mutuelle, statut, created_at)
         VALUES (${cabinet}, ${patient}, (SELECT max(id) FROM acte_types), ${admin}, '2026-02-10', 25.60, 15.36, 10.24, 0, 0,
                 'En attente', '2026-02-10 10:30:00');
       INSERT INTO patient_accounts (patient_id, cabinet_id, email, password_hash, is_active, email_verified, date_creation,
                                     failed_login_attempts)
         VALUES (${patient}, ${cabinet}, 'jeanne.largeur@example.org',
                 (SELECT password_hash FROM users WHERE username = 'admin'), 1, 1, '2026-02-01 08:00:00', 0);`);

  // The administrator's patients, planning, assessments, sessions and accounts opened to the secretary.
  await page.goto(`${server.url}/parametres/partage-praticien`);
  const row = page.locator('#sharing-colleagues tr[data-colleague]', { hasText: 'Sophie Equipe' });
  await row.waitFor();
  const boxes = row.locator('input[type=checkbox]');
  for (let i = 0; i < await boxes.count(); i++) {
    if (await boxes.nth(i).isChecked()) continue;
    await boxes.nth(i).check();
    await page.locator('#sharing-status .alert-success').waitFor();
  }

  // The pages each role's menus must lead to, whatever else its crawl finds.
  const menus = ['/dashboard', '/patients/patients', '/planning/', '/auth/change_password', '/support/'];
  const practice = [...menus, '/bilans/', '/reeducation/seances', '/comptabilite/', '/taches/', '/parametres/praticien'];
  const mustReach = {
    admin: [...practice, '/auth/users', '/parametres/email', '/parametres/partage-praticien', '/parametres/types-bilans'],
    praticien: [...practice, '/parametres/partage-praticien'],
    secretaire: menus,
    superadmin: ['/superadmin/dashboard', '/auth/change_password'],
  };
  const report = [];
  const run = async (role, start) => {
    const { problems, visited, reached } = await crawl(page, server.url, start, role);
    report.push(`${role}: ${visited} pages`);
    const missed = (mustReach[role] || []).filter((path) => !reached.has(path));
    return missed.length ? [...problems, `${role}: no menu leads to ${missed.join(', ')}`] : problems;
  };
  const problems = [];
  problems.push(...await run('admin', '/dashboard'));
  // The secretary's view of the patient lists the records without the links her role cannot open.
  for (const [login, role] of [['praticienne', 'praticien'], ['accueil', 'secretaire']]) {
    await page.context().clearCookies();
    await signIn(page, server.url, login, password);
    problems.push(...await run(role, '/dashboard'));
  }
  await page.goto(`${server.url}/patients/patient/${patient}`);
  const timeline = await page.textContent('#timeline');
  assert(/Bilan #\d+/.test(timeline), `the secretary sees the assessment listed: ${timeline}`);
  assert(await page.locator('#timeline a[href^="/bilans/bilan/"]').count() === 0, 'without a link to it');
  // Nor the archiving, which her role may not do.
  assert(await page.locator(`form[action="/patients/patient/${patient}/archive"]`).count() === 0, 'no archive button');

  await page.context().clearCookies();
  await signIn(page, server.url, 'superadmin', installation.superPassword);
  problems.push(...await run('superadmin', '/superadmin/dashboard'));

  await page.context().clearCookies();
  await page.goto(`${server.url}/portail-patient/login?cabinet_id=${cabinet}`);
  await page.fill('#email', 'jeanne.largeur@example.org');
  await page.fill('#mot_de_passe', installation.password);
  await submit(page, '#password-login button[type=submit]');
  assert(new URL(page.url()).pathname === '/portail-patient/dashboard', `portal sign-in: ${page.url()}`);
  problems.push(...await run('patient', '/portail-patient/dashboard'));

  console.log(report.join('\n'));
  assert(problems.length === 0, `\n${problems.join('\n')}`);
}, { install: 'fit-1280' });
