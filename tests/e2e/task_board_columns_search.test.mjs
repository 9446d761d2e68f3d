// The pages around the task board in the running program: a column is created, dragged to the front of
// the list (the board shows it first after a reload), and its deletion is refused while it holds a task;
// a task is found by the search page, and the CSV export is downloaded with that task in it.
import { readFileSync } from 'node:fs';
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the task board\'s columns, search and CSV export', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);

  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/'), page.click('nav a[href="/taches/"]')]);
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/colonnes'), page.click('main a[href="/taches/colonnes"]')]);
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/colonnes/create'), page.click('a[href="/taches/colonnes/create"]')]);
  await page.fill('#nom', 'Courrier');
  await page.fill('#ordre', '9');
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/colonnes'), page.click('main button[type="submit"]')]);
  assert((await page.textContent('main')).includes('Colonne créée avec succès.'), 'creation message');
  const names = async () => page.$$eval('#colonnes-list tr [data-nom]', (cells) => cells.map((c) => c.textContent.trim()));
  assert((await names()).at(-1) === 'Courrier', `new column last: ${await names()}`);

  // Dragged by its handle to the top of the list: the order is posted and kept.
  const handle = page.locator('#colonnes-list tr', { hasText: 'Courrier' }).locator('.drag-handle');
  const top = await page.locator('#colonnes-list tr').first().boundingBox();
  const from = await handle.boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 - 10, { steps: 5 });
  await page.mouse.move(top.x + 10, top.y + 2, { steps: 15 });
  await page.mouse.up();
  await page.waitForFunction(() => (document.getElementById('tache-status').textContent || '').includes('Ordre des colonnes mis à jour avec succès'));
  await page.reload();
  assert((await names())[0] === 'Courrier', `first after reload: ${await names()}`);

  // A task in the column; its deletion is refused with the count.
  await page.goto(`${server.url}/taches/`);
  const column = page.locator('.kanban-colonne', { has: page.locator('h2', { hasText: /^Courrier$/ }) });
  assert(await page.locator('.kanban-colonne h2').first().textContent() === 'Courrier', 'first on the board');
  await column.locator('input[name="titre"]').fill('Relancer la mutuelle');
  await column.locator('button[type="submit"]').click();
  await column.locator('.tache-card', { hasText: 'Relancer la mutuelle' }).waitFor();
  await page.goto(`${server.url}/taches/colonnes`);
  await page.locator('#colonnes-list tr', { hasText: 'Courrier' }).locator('button', { hasText: 'Supprimer' }).click();
  await page.waitForFunction(() => (document.getElementById('tache-status').textContent || '').includes('contient 1 tâche(s)'));
  assert(await page.locator('#colonnes-list tr', { hasText: 'Courrier' }).count() === 1, 'column kept');

  // The search finds the task; the export downloads it.
  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/search'), page.click('main a[href="/taches/search"]')]);
  await page.fill('#search-q', 'mutuelle');
  await Promise.all([page.waitForURL((u) => u.searchParams.get('q') === 'mutuelle'), page.click('main form[role="search"] button')]);
  assert((await page.textContent('h1')).includes('Recherche: mutuelle'), 'search title');
  assert(await page.locator('tbody tr', { hasText: 'Relancer la mutuelle' }).count() === 1, 'task found');

  await Promise.all([page.waitForURL((u) => u.pathname === '/taches/export'), page.click('main a[href="/taches/export"]')]);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('main button[type="submit"]')]);
  assert(/^export_taches_\d{8}_\d{6}\.csv$/.test(download.suggestedFilename()), `file name: ${download.suggestedFilename()}`);
  const text = readFileSync(await download.path(), 'utf8');
  assert(text.startsWith('Titre,Colonne,Priorité,Date d\'échéance,Assignés\r\n'), `header: ${text.slice(0, 80)}`);
  assert(text.includes('Relancer la mutuelle,Courrier,Normal,,\r\n'), `task line: ${text}`);
}, { install: 'taches_pages' });
