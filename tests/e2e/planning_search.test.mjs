// The appointment search reached from the menus: the planning, then its search page; a reason typed
// without its accents finds an appointment stored before its reason was folded (the start folds it), a
// patient's name in capitals finds theirs (the patients are stored with their folded names, as the patient
// service writes them), and a status alone narrows the list.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the appointment search reached from the menus', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/'), page.click('nav a[href="/planning/"]')]);
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/recherche'),
    page.click('#navigation-planning a[href="/planning/recherche"]')]);
  assert(await page.$('#resultats-rdv') === null, 'no result before a search');

  const rows = async () => page.$$eval('#resultats-rdv tbody tr', (trs) => trs.map((tr) => tr.textContent.replace(/\s+/g, ' ').trim()));
  const search = async (fill) => {
    await fill();
    await Promise.all([page.waitForURL((u) => u.pathname === '/planning/recherche' && u.search !== ''),
      page.click('#recherche-rdv button[type=submit]')]);
  };

  await search(() => page.fill('#query', 'ete'));
  let found = await rows();
  assert(found.length === 1 && found[0].includes('Bilan ÉTÉ') && found[0].includes('Émile Durand'), `by the reason: ${found}`);

  await search(() => page.fill('#query', 'EMILE'));
  found = await rows();
  assert(found.length === 2 && found[0].includes('Contrôle') && found[1].includes('Bilan ÉTÉ'), `by the name, latest first: ${found}`);

  await search(async () => { await page.fill('#query', ''); await page.selectOption('#statut', 'annulé'); });
  found = await rows();
  assert(found.length === 1 && found[0].includes('Annulé') && found[0].includes('Rose Petit'), `by status: ${found}`);
  assert((await page.inputValue('#statut')) === 'annulé', 'the criteria come back');
}, {
  install: 'planning',
  prepare: (installation) => {
    execFileSync('sqlite3', [installation.database, `
    UPDATE users SET role_id = (SELECT id FROM roles WHERE name = 'Praticien'), first_name = 'Léa', last_name = 'Martin'
    WHERE username = 'admin';
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by, created_at, updated_at, search_text)
    SELECT u.cabinet_id, 'Durand', 'Émile', '1990-05-12 00:00:00', 'M', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00',
      'durand emile' || char(10) || 'emile durand' || char(10)
    FROM users u WHERE u.username = 'admin';
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by, created_at, updated_at, search_text)
    SELECT u.cabinet_id, 'Petit', 'Rose', '1985-02-01 00:00:00', 'F', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00',
      'petit rose' || char(10) || 'rose petit' || char(10)
    FROM users u WHERE u.username = 'admin';
    INSERT INTO rendezvous (cabinet_id, patient_id, orthoptiste_id, date_debut, date_fin, motif, statut, created_by, created_at, updated_at)
    SELECT u.cabinet_id, p.id, u.id, '2030-06-03 09:00:00', '2030-06-03 09:30:00', 'Bilan ÉTÉ', 'confirmé', u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u, patients p WHERE u.username = 'admin' AND p.nom = 'Durand';
    INSERT INTO rendezvous (cabinet_id, patient_id, orthoptiste_id, date_debut, date_fin, motif, statut, created_by, created_at, updated_at)
    SELECT u.cabinet_id, p.id, u.id, '2030-06-10 09:00:00', '2030-06-10 09:30:00', 'Contrôle', 'en_attente', u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u, patients p WHERE u.username = 'admin' AND p.nom = 'Durand';
    INSERT INTO rendezvous (cabinet_id, patient_id, orthoptiste_id, date_debut, date_fin, motif, statut, created_by, created_at, updated_at)
    SELECT u.cabinet_id, p.id, u.id, '2030-06-04 09:00:00', '2030-06-04 09:30:00', 'Séance', 'annulé', u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u, patients p WHERE u.username = 'admin' AND p.nom = 'Petit';
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
