// The task board in the running program: reached from the menu, a task added from a column's quick form
// is dragged into "Fait" and shows done, also after a reload; a task is created with two subtasks from
// the form's editor and both are counted among the week's on the statistics page; an automatic rule is
// created and switched off.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the task board: quick add, drag into Fait, subtasks and a rule', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);

  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/'), page.click('nav a[href="/taches/"]')]);
  const column = (name) => page.locator('.kanban-colonne', { has: page.locator('h2', { hasText: new RegExp(`^${name}$`) }) });
  await column('À faire').waitFor();

  // Quick add in "À faire"; the title is shown as text.
  await column('À faire').locator('input[name="titre"]').fill('Appeler le <b>laboratoire</b>');
  await column('À faire').locator('button[type="submit"]').click();
  const card = page.locator('.tache-card', { hasText: 'Appeler le <b>laboratoire</b>' });
  await card.waitFor();
  assert((await page.textContent('#tache-status')).includes('Tâche créée avec succès'), 'quick add message');

  // Dragged into "Fait": the move is posted and the card shows done. The mouse only acts inside the window.
  await card.scrollIntoViewIfNeeded();
  const from = await card.boundingBox();
  const to = await column('Fait').locator('[data-cards]').boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 + 10, from.y + from.height / 2 + 10, { steps: 5 });
  await page.mouse.move(to.x + to.width / 2, to.y + 20, { steps: 15 });
  await page.mouse.up();
  await page.waitForFunction(() => (document.getElementById('tache-status').textContent || '').includes('Tâche déplacée vers Fait'));
  assert(await column('Fait').locator('.tache-card.is-completed', { hasText: 'laboratoire' }).count() === 1, 'card done in Fait');
  await page.reload();
  assert(await column('Fait').locator('.tache-card.is-completed', { hasText: 'laboratoire' }).count() === 1,
    'still done in Fait after a reload');

  // A task with two subtasks.
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/create'), page.click('a[href="/taches/create"]')]);
  await page.fill('#titre', 'Préparer le dossier');
  for (const sub of ['Imprimer', 'Classer']) {
    await page.fill('#subtask-new', sub);
    await page.click('#subtask-add');
  }
  assert(await page.locator('#subtask-list .subtask-row').count() === 2, 'two subtask rows');
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/'), page.click('#tache-form button[type="submit"]')]);
  assert((await page.textContent('main')).includes('Tâche créée avec succès.'), 'creation message');
  const made = page.locator('.tache-card', { hasText: 'Préparer le dossier' });
  assert((await made.locator('.tache-sous-taches').textContent()).includes('0/2'), 'two open subtasks on the card');

  // The statistics page counts both tasks among this week's, and no due date falls in it.
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/stats'), page.click('a[href="/taches/stats"]')]);
  await page.waitForFunction(() => document.querySelector('[data-stat="taches_semaine"]').textContent !== '…');
  assert((await page.textContent('[data-stat="taches_semaine"]')) === '2', `created this week: ${await page.textContent('.tache-stats')}`);
  assert((await page.textContent('[data-stat="echeances_semaine"]')) === '0', `due this week: ${await page.textContent('.tache-stats')}`);

  // A rule, created then switched off.
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/regles'), page.click('a[href="/taches/regles"]')]);
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/regles/create'), page.click('a[href="/taches/regles/create"]')]);
  await page.fill('#nom', 'Impayés du mois');
  await page.selectOption('#type_declencheur', 'paiement_non_effectue');
  await page.fill('#delai_jours', '30');
  await page.fill('#titre_tache', 'Relancer {patient}');
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/regles'), page.click('main button[type="submit"]')]);
  const row = page.locator('tr', { hasText: 'Impayés du mois' });
  assert((await row.textContent()).includes('Active'), 'rule active');
  await Promise.all([page.waitForEvent('load'), row.locator('button', { hasText: 'Désactiver' }).click()]);
  assert((await page.textContent('main')).includes('Règle "Impayés du mois" désactivée avec succès.'), 'toggle message');
  assert((await page.locator('tr', { hasText: 'Impayés du mois' }).textContent()).includes('Inactive'), 'rule inactive');
}, { install: 'taches' });
