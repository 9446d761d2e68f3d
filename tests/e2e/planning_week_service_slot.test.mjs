// A practitioner's week set through its page, a service created, a free slot of that week found for the
// service's length and booked from the slot list.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('a week, a service and a free slot booked', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);
  const me = execFileSync('sqlite3', [installation.database, "SELECT id FROM users WHERE username = 'admin'"]).toString().trim();

  // Every day from 09:00 to 12:00: the times open as the day is ticked.
  await page.goto(`${server.url}/planning/disponibilites/${me}/configurer`);
  assert(await page.isDisabled('#lundi_debut'), 'an unticked day has its times closed');
  for (const day of ['lundi', 'mardi', 'mercredi', 'jeudi', 'vendredi', 'samedi', 'dimanche']) {
    await page.check(`#${day}_actif`);
    await page.fill(`#${day}_debut`, '09:00');
    await page.fill(`#${day}_fin`, '12:00');
  }
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/disponibilites'), page.click('main button[type=submit]')]);
  assert((await page.textContent('main')).includes('Disponibilités configurées avec succès.'), 'week saved');

  await page.goto(`${server.url}/planning/prestation/nouvelle`);
  await page.fill('#nom', 'Bilan vision');
  await page.fill('#duree_minutes', '45');
  await page.fill('#montant', '40.50');
  await page.selectOption('#categorie', 'Bilan');
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/prestations'), page.click('main button[type=submit]')]);
  assert((await page.textContent('main')).includes('Bilan vision'), 'service listed');

  const day = new Date(Date.now() + 7 * 86400000).toISOString().slice(0, 10);
  await page.goto(`${server.url}/planning/creneaux-disponibles?orthoptiste_id=${me}&date=${day}&duree=45`);
  const slots = await page.$$eval('#creneaux li span', (spans) => spans.map((s) => s.textContent));
  assert(slots.slice(0, 3).join(',') === '09:00,09:45,10:30', `slots of the morning: ${slots.join(',')}`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/rdv/nouveau'), page.click('#creneaux li:nth-child(2) a')]);
  assert((await page.inputValue('#date_debut')) === `${day}T09:45`, `start from the slot: ${await page.inputValue('#date_debut')}`);
  await page.selectOption('#prestation_id', { label: 'Bilan vision (45min)' });
  assert((await page.inputValue('#date_fin')) === `${day}T10:30`, `end from the service's length: ${await page.inputValue('#date_fin')}`);
  await page.fill('#patient-lookup', 'Dur');
  await page.click('#patient-results .lookup-choice');
  await page.fill('#motif', 'Bilan');
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/'), page.click('main button[type=submit]')]);
  const stored = execFileSync('sqlite3', [installation.database,
    "SELECT r.date_debut, r.date_fin, p.nom FROM rendezvous r JOIN prestations p ON p.id = r.prestation_id"]).toString().trim();
  assert(stored === `${day} 09:45:00|${day} 10:30:00|Bilan vision`, `booked: ${stored}`);
}, {
  install: 'planning',
  prepare: (installation) => {
    execFileSync('sqlite3', [installation.database, `
    UPDATE users SET role_id = (SELECT id FROM roles WHERE name = 'Praticien'), first_name = 'Léa', last_name = 'Martin'
    WHERE username = 'admin';
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, telephone, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Durand', 'Camille', '1990-05-12 00:00:00', 'F', '0102030405', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
