// One clock and French formats on the pages a practice and the back office reach from their menus, the
// server's own clock on UTC: a support ticket and an audit entry show Paris time as every other page does;
// the patient page's series slots read dd/mm/yyyy; the « Connexions » tables show French days and times;
// the audit details write amounts « 42,50 € ».
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

const loads = async (page, action) => Promise.all([page.waitForEvent('load'), action()]);

// "dd/mm/yyyy HH:MM" of an instant on Paris's clock.
function paris(at) {
  const parts = {};
  for (const p of new Intl.DateTimeFormat('fr-FR', { timeZone: 'Europe/Paris', year: 'numeric', month: '2-digit', day: '2-digit',
                                                    hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).formatToParts(at))
    parts[p.type] = p.value;
  return `${parts.day}/${parts.month}/${parts.year} ${parts.hour}:${parts.minute}`;
}
// The minutes an action that started at `from` may be stamped with.
const minutesSince = (from) => [paris(from), paris(new Date())];

await withPage('times are the practice\'s and dates and amounts are French on every page', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);

  // « Support »: the new ticket's time is Paris time.
  const asked = new Date();
  await loads(page, () => page.click('nav a:has-text("Support")'));
  await loads(page, () => page.click('#new-ticket'));
  await page.fill('#subject', 'Question sur les horaires');
  await page.selectOption('#category', 'technique');
  await page.fill('#description', 'Les heures affichées sont-elles celles du cabinet ?');
  await loads(page, () => page.click('#ticket-form button[type=submit]'));
  const ticketTimes = minutesSince(asked);
  // The opening message heads the ticket's page with its time.
  const thread = await page.textContent('main');
  assert(ticketTimes.some((t) => thread.includes(t)), `ticket time on Paris's clock (${ticketTimes}): ${thread}`);

  // « Comptabilité » › « Dépenses »: an expense of 42,50 €, which the audit log will describe.
  const spent = new Date();
  await loads(page, () => page.click('nav a[href="/comptabilite/"]'));
  await loads(page, () => page.click('#depenses-nav a[href="/comptabilite/depenses"]'));
  await loads(page, () => page.click('#new-depense'));
  await page.fill('#fournisseur', 'Papeterie');
  await page.selectOption('#categorie_id', { label: 'Loyer et charges' });
  await page.selectOption('#mode_saisie', 'ttc');
  await page.fill('#montant', '42.50');
  await page.selectOption('#tva_taux', '20.00');
  await loads(page, () => page.click('#depense-form button[type="submit"]'));
  assert((await page.textContent('body')).includes('Dépense enregistrée.'), 'expense saved');
  const expenseTimes = minutesSince(spent);

  // « Patients »: the series panel lists its slots as dd/mm/yyyy HH:MM.
  await loads(page, () => page.click('nav a[href="/patients/patients"]'));
  await loads(page, () => page.click('main a:has-text("DURAND Camille")'));
  await page.fill('#multi-rdv-slot', '2026-12-22T09:00');
  await page.click('#multi-rdv-add');
  await page.fill('#multi-rdv-slot', '2027-01-05T14:30');
  await page.click('#multi-rdv-add');
  const slots = await page.$$eval('#multi-rdv-slots li', (items) => items.map((li) => li.firstChild.textContent.trim()));
  assert(JSON.stringify(slots) === JSON.stringify(['22/12/2026 09:00', '05/01/2027 14:30']), `series slots: ${slots}`);
  await page.goto(`${server.url}/auth/logout`);

  // The back office: « Connexions » and « Journal d'audit ».
  await signIn(page, server.url, 'superadmin', installation.superPassword);
  await page.goto(`${server.url}/superadmin/dashboard`);
  await loads(page, () => page.click('nav a:has-text("Connexions")'));
  await page.waitForSelector('#daily-stats tbody tr');
  const days = await page.$$eval('#daily-stats tbody tr td:first-child', (cells) => cells.map((c) => c.textContent.trim()));
  assert(days.length > 0 && days.every((d) => /^\d{2}\/\d{2}\/\d{4}$/.test(d)), `daily rows: ${days}`);
  await page.waitForSelector('#online-users tbody tr');
  const seen = await page.$$eval('#online-users tbody tr td:nth-child(5)', (cells) => cells.map((c) => c.textContent.trim()));
  assert(seen.every((t) => /^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}$/.test(t)), `last activity: ${seen}`);

  await loads(page, () => page.click('nav a:has-text("Journal d\'audit")'));
  const row = page.locator('table tbody tr', { hasText: 'Création dépense' }).first();
  const cells = await row.locator('td').allTextContents();
  assert(cells.some((c) => c.includes('Papeterie') && c.includes('42,50 €') && !c.includes('42.50')), `audit details: ${cells}`);
  assert(expenseTimes.includes(cells[0].trim()), `audit time on Paris's clock (${expenseTimes}): ${cells[0]}`);
}, {
  install: 'french-times',
  env: { APP_CONFIG: 'development', TZ: 'UTC' },
  prepare: (installation) => {
    execFileSync('sqlite3', [installation.database, `
    UPDATE cabinets SET onboarding_completed = 1;
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, telephone, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'DURAND', 'Camille', '1990-05-12 00:00:00', 'F', '0102030405', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    INSERT INTO prestations (cabinet_id, nom, duree_minutes, montant, categorie, couleur, icon, is_active, created_by)
    SELECT u.cabinet_id, 'Bilan orthoptique', 30, '0.00', 'Bilan', '#3B82F6', 'fas fa-stethoscope', 1, u.id
    FROM users u WHERE u.username = 'admin';`]);
  },
});
