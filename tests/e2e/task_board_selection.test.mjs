// The task board's selection and details in the running program, from the menu: two selected tasks are
// archived (gone from the board, in the export once its archived box is ticked), a whole column is
// assigned to a user, a card's priority changed and a subtask added, ticked and deleted from its details
// (gone after a reload), a stored subtask removed on the edit page stays removed, and a late task shows in
// the notifications.
import { readFileSync } from 'node:fs';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the task board: selection, bulk actions, details and notifications', async ({ page, server, installation }) => {
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.accept();
  });
  await signIn(page, server.url, 'admin', installation.password);
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/'), page.click('nav a[href="/taches/"]')]);
  const column = (name) => page.locator('.kanban-colonne', { has: page.locator('h2', { hasText: new RegExp(`^${name}$`) }) });
  const card = (titre) => page.locator('.tache-card', { has: page.locator('.tache-titre', { hasText: titre }) });
  const statusSays = (text) => page.waitForFunction((t) => (document.getElementById('tache-status').textContent || '').includes(t), text);
  const detailsSay = (text) =>
    page.waitForFunction((t) => (document.getElementById('tache-details-status').textContent || '').includes(t), text);

  // A late task with a subtask, through the creation form.
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/create'), page.click('a[href="/taches/create"]')]);
  await page.fill('#titre', 'Relancer la mutuelle');
  await page.fill('#date_echeance', '2020-01-15');
  await page.fill('#subtask-new', 'Imprimer le courrier');
  await page.click('#subtask-add');
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/'), page.click('#tache-form button[type="submit"]')]);
  assert((await card('Relancer la mutuelle').locator('.tache-echeance').textContent()).includes('15/01/2020'), 'due day in French');

  // Three quick tasks in "À faire".
  for (const titre of ['Archiver le devis', 'Archiver la facture', 'Garder le dossier']) {
    await column('À faire').locator('input[name="titre"]').fill(titre);
    await column('À faire').locator('button[type="submit"]').click();
    await card(titre).waitFor();
  }

  // Two selected and archived: confirmed, answered in French, gone from the board, also after a reload.
  await card('Archiver le devis').locator('[data-select]').check();
  await card('Archiver la facture').locator('[data-select]').check();
  assert((await page.textContent('#tache-selection-count')).includes('2 tâche(s) sélectionnée(s)'), 'two selected');
  await page.selectOption('#bulk-action', 'archive');
  await page.click('#bulk-apply');
  await statusSays('2 tâches archivées');
  assert(dialogs.some((d) => d.startsWith('Archiver 2 tâche(s) sélectionnée(s)')), `archive confirmation: ${dialogs}`);
  assert(await card('Archiver').count() === 0, 'archived cards gone');
  await page.reload();
  assert(await card('Archiver').count() === 0, 'archived cards gone after a reload');

  // The export lists them once its archived box is ticked.
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/export'), page.click('main a[href="/taches/export"]')]);
  await page.check('#inclure_archivees');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('main button[type="submit"]')]);
  const csv = readFileSync(await download.path(), 'utf8');
  assert(csv.includes('Archiver le devis') && csv.includes('Archiver la facture'), `archived tasks exported: ${csv}`);

  // The whole "À faire" column assigned to the first user.
  await page.goto(`${server.url}/taches/`);
  await column('À faire').locator('[data-select-all]').check();
  assert((await page.textContent('#tache-selection-count')).includes('2 tâche(s) sélectionnée(s)'), 'column selected');
  await page.selectOption('#bulk-action', 'assign');
  const user = await page.locator('#bulk-user option').first().textContent();
  await page.click('#bulk-apply');
  await statusSays(`2 tâches assignées à ${user.trim()}`);
  await page.waitForFunction((name) => [...document.querySelectorAll('#kanban .tache-assignes')]
    .filter((e) => e.textContent.includes(name)).length === 2, user.trim());

  // Details of a card: priority, then a subtask added, ticked and deleted.
  await card('Garder le dossier').locator('[data-action="details"]').click();
  await page.waitForFunction(() => document.getElementById('tache-details-titre').textContent === 'Garder le dossier');
  await page.selectOption('#details-priorite', 'Urgent');
  await detailsSay('Priorité mise à jour');
  await page.waitForFunction(() => [...document.querySelectorAll('.tache-card')]
    .some((c) => c.textContent.includes('Garder le dossier') && c.dataset.priorite === 'Urgent'));
  await page.fill('#details-sous-tache-titre', 'Appeler le patient');
  await page.click('#details-sous-tache-form button[type="submit"]');
  await detailsSay('Sous-tâche créée');
  const subtask = page.locator('#details-sous-taches li', { hasText: 'Appeler le patient' });
  await subtask.locator('[data-subtask-toggle]').click();
  await detailsSay('Sous-tâche mise à jour');
  await page.waitForFunction(() => [...document.querySelectorAll('.tache-card')]
    .some((c) => c.textContent.includes('Garder le dossier') && (c.querySelector('.tache-sous-taches') || {}).textContent === ' 1/1'));
  await subtask.locator('[data-subtask-delete]').click();
  await detailsSay('Sous-tâche "Appeler le patient" supprimée');
  await page.reload();
  await card('Garder le dossier').locator('[data-action="details"]').click();
  await page.waitForFunction(() => document.getElementById('tache-details-titre').textContent === 'Garder le dossier');
  await page.locator('#details-sous-taches li', { hasText: 'Aucune sous-tâche.' }).waitFor();
  assert(await card('Garder le dossier').locator('.tache-priorite').textContent() === 'Urgent', 'priority kept after a reload');
  await page.click('#tache-details-close');

  // The late task in the notifications, its line leading to the task.
  await page.waitForFunction(() => document.getElementById('tache-notifications-count').dataset.loaded === 'true');
  assert(Number(await page.textContent('#tache-notifications-count')) >= 2, 'late and urgent tasks counted');
  await page.click('#tache-notifications-toggle');
  const late = page.locator('#tache-notifications-list li', { hasText: 'Relancer la mutuelle' });
  assert((await late.textContent()).includes('En retard de'), `late line: ${await late.textContent()}`);

  // The stored subtask removed on the edit page is deleted there and then, and stays so after the save.
  await Promise.all([page.waitForURL((u) => u.pathname.endsWith('/edit')), late.locator('a').click()]);
  assert(await page.locator('#subtask-list .subtask-row').count() === 1, 'one stored subtask');
  await page.click('#subtask-list [data-remove]');
  await page.waitForFunction(() => (document.getElementById('subtask-status').textContent || '').includes('supprimée'));
  assert(await page.locator('#subtask-list .subtask-row').count() === 0, 'row removed');
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/'), page.click('#tache-form button[type="submit"]')]);
  assert(await card('Relancer la mutuelle').locator('.tache-sous-taches').count() === 0, 'no subtask left on the card');
  await page.goBack();
  await page.reload();
  assert(await page.locator('#subtask-list .subtask-row').count() === 0, 'no subtask after a reload of the edit page');
}, { install: 'taches_selection' });
