// The calendar in a browser whose clock is in another time zone than the practice's: an appointment
// created from a click on a free time keeps that time, a drag moves it by what the eye sees, and once
// reopened it reads the same wall-clock time as the calendar showed. The week's figures list it as it is.
import { execFileSync } from 'node:child_process';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('an appointment created from the calendar and dragged keeps its wall-clock time in another zone', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);

  await page.goto(`${server.url}/planning/`);
  await page.waitForSelector('.fc-timegrid-slot-lane[data-time="10:00:00"]');
  // Next week, whatever today is: every day there can still be edited.
  await page.click('.fc-next-button');
  const day = await page.$$eval('.fc-timegrid-col[data-date]', (cols) => cols[2].getAttribute('data-date'));
  const spot = async (time) => {
    const col = await page.locator(`.fc-timegrid-col[data-date="${day}"]`).boundingBox();
    const lane = await page.locator(`.fc-timegrid-slot-lane[data-time="${time}"]`).boundingBox();
    return { x: col.x + col.width / 2, y: lane.y + lane.height / 2 };
  };

  // A click on 10:00 opens the new-appointment page at that wall-clock time. The week's figures sit
  // above the calendar, so its morning hours may start below the window: the mouse only reaches what
  // is scrolled into view.
  await page.locator('.fc-timegrid-slot-lane[data-time="10:00:00"]').scrollIntoViewIfNeeded();
  const ten = await spot('10:00:00');
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/rdv/nouveau'), page.mouse.click(ten.x, ten.y)]);
  assert((await page.inputValue('#date_debut')) === `${day}T10:00`, `start from the click: ${await page.inputValue('#date_debut')}`);
  assert((await page.inputValue('#date_fin')) === `${day}T10:30`, `end from the default length: ${await page.inputValue('#date_fin')}`);
  await page.fill('#patient-lookup', 'Dur');
  await page.click('#patient-results .lookup-choice');
  await page.fill('#motif', 'Bilan orthoptique');
  await Promise.all([page.waitForURL((u) => u.pathname === '/planning/'), page.click('main button[type=submit]')]);
  assert((await page.textContent('main')).includes('Rendez-vous créé avec succès.'), 'creation message');
  // The week's figures above the calendar list it among the practice's next appointments, at its time.
  await page.waitForFunction(() => document.querySelector('#week-figures-next [data-rdv]'));
  const next = await page.textContent('#week-figures-next');
  const shownDay = `${day.slice(8, 10)}/${day.slice(5, 7)}/${day.slice(0, 4)}`;
  assert(next.includes(`${shownDay} 10:00`) && next.includes('Camille Durand'), `next appointments: ${next}`);
  assert(/^\d+$/.test((await page.textContent('[data-figure="rdv_semaine"]')).trim()), 'the week count shown');

  // Dragged down by one hour in the browser of the other zone.
  await page.click('.fc-next-button');
  const event = page.locator('.fc-timegrid-event', { hasText: 'Camille Durand' });
  await event.waitFor();
  // The mouse acts inside the window only: the hours of the drag are scrolled into view first.
  await page.locator('.fc-timegrid-slot-lane[data-time="12:00:00"]').scrollIntoViewIfNeeded();
  const box = await event.boundingBox();
  const hour = (await spot('11:00:00')).y - (await spot('10:00:00')).y;
  const from = { x: box.x + box.width / 2, y: box.y + 4 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x, from.y + 10, { steps: 5 });
  await page.mouse.move(from.x, from.y + hour, { steps: 10 });
  await page.mouse.up();
  await page.waitForFunction(() => (document.getElementById('planning-status').textContent || '').includes('Rendez-vous déplacé avec succès'));

  // Reopened, it reads 11:00 as the calendar shows it, on the server's side and in the panel.
  await page.reload();
  await page.click('.fc-next-button');
  await page.locator('.fc-timegrid-event', { hasText: 'Camille Durand' }).click();
  await page.waitForFunction(() => !document.getElementById('rdv-details').hidden);
  const when = await page.textContent('#rdv-details-when');
  const frDay = day.split('-').reverse().join('/');
  assert(when.startsWith(`${frDay} 11:00 - 11:30`), `details after the drag, as a French reader reads it: ${when}`);
  const stored = execFileSync('sqlite3', [installation.database, 'SELECT date_debut, date_fin FROM rendezvous']).toString().trim();
  assert(stored === `${day} 11:00:00|${day} 11:30:00`, `stored times: ${stored}`);
}, {
  install: 'planning',
  browser: { timezoneId: 'Pacific/Auckland' },
  prepare: (installation) => {
    // The administrator also practises; one patient of the practice.
    execFileSync('sqlite3', [installation.database, `
    UPDATE users SET role_id = (SELECT id FROM roles WHERE name = 'Praticien'), first_name = 'Léa', last_name = 'Martin'
    WHERE username = 'admin';
    INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, telephone, is_active, created_by, created_at, updated_at)
    SELECT u.cabinet_id, 'Durand', 'Camille', '1990-05-12 00:00:00', 'F', '0102030405', 1, u.id, '2026-01-05 10:00:00', '2026-01-05 10:00:00'
    FROM users u WHERE u.username = 'admin';
    UPDATE cabinets SET onboarding_completed = 1;`]);
  },
});
