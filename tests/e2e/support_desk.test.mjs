// The support desk from the menus: a practice user opens a ticket and pastes a screenshot into an answer,
// the super-administrator removes the screenshot, answers from the back office and marks it resolved, the
// practice's support badge lights up, and the user's new answer reopens the ticket.
import { withPage, assert, signIn } from './lib/harness.mjs';

const clickTo = (page, test, selector) => Promise.all([page.waitForURL(test), page.click(selector)]);

// A one-pixel PNG, as a screenshot pasted from the clipboard arrives.
const kPixel = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

await withPage('a practice asks for help and the support answers', async ({ page, server, installation }) => {
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', installation.password);
  await clickTo(page, (u) => u.pathname === '/support/', 'nav a:has-text("Support")');
  await clickTo(page, (u) => u.pathname === '/support/nouveau', '#new-ticket');
  await page.fill('#subject', 'Agenda vide depuis ce matin');
  await page.selectOption('#category', 'technique');
  await page.selectOption('#priority', 'high');
  await page.fill('#description', 'Le planning ne montre plus aucun rendez-vous depuis ce matin.');
  await clickTo(page, (u) => /^\/support\/ticket\/\d+$/.test(u.pathname), '#ticket-form button[type=submit]');
  assert((await page.textContent('main')).includes('Votre demande de support a été envoyée avec succès.'), 'created');
  const ticketUrl = page.url();
  const ticketId = ticketUrl.split('/').pop();

  // A screenshot pasted into the answer is uploaded at once and posted with it.
  await page.focus('#content');
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const data = new DataTransfer();
    data.items.add(new File([bytes], 'capture.png', { type: 'image/png' }));
    document.querySelector('#content').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, kPixel);
  await page.waitForSelector('#attachment-list li');
  await page.fill('#content', 'Voici la capture de l\u2019écran vide.');
  await clickTo(page, (u) => u.pathname === `/support/ticket/${ticketId}`, '#reply-form button[type=submit]');
  assert((await page.textContent('main')).includes('Votre message a été envoyé.'), 'answer sent');
  const link = page.locator('#support-thread a:has-text("capture.png")');
  assert(await link.count() === 1, 'the screenshot is listed with the message');
  const shot = await page.request.get(`${server.url}${await link.getAttribute('href')}`);
  assert(shot.status() === 200 && (await shot.body()).length === Buffer.from(kPixel, 'base64').length, 'the screenshot is served back');
  assert(!(await page.locator('[data-delete-attachment]').count()), 'a practice user is offered no file removal');
  await page.goto(`${server.url}/auth/logout`);

  // The super-administrator answers from the back office and resolves the ticket.
  await signIn(page, server.url, 'superadmin', installation.superPassword);
  await page.goto(`${server.url}/superadmin/dashboard`);
  await clickTo(page, (u) => u.pathname === '/superadmin/support', 'nav a:has-text("Support")');
  await clickTo(page, (u) => u.pathname === `/superadmin/support/ticket/${ticketId}`, `#support-tickets tr[data-ticket="${ticketId}"] a`);
  assert((await page.textContent('#support-thread')).includes('capture de l\u2019écran vide'), 'the agent reads the thread');
  // The agent removes the stored screenshot: the message keeps its entry, the file is no longer served.
  const shotPath = await page.locator('#support-thread a:has-text("capture.png")').getAttribute('href');
  await page.click('#support-thread [data-delete-attachment]');
  await page.waitForSelector('#support-thread [data-removed="true"]');
  assert((await page.textContent('#support-thread [data-removed="true"]')).includes('capture.png (fichier supprimé)'), 'shown as removed');
  assert((await page.request.get(`${server.url}${shotPath}`)).status() === 404, 'the file is gone');
  await page.fill('#content', 'Nous avons relancé la synchronisation, pouvez-vous vérifier ?');
  await clickTo(page, (u) => u.pathname === `/superadmin/support/ticket/${ticketId}`, '#reply-form button[type=submit]');
  assert((await page.textContent('main')).includes('Réponse envoyée avec succès.'), 'agent answer sent');
  await page.selectOption('#status', 'resolved');
  await clickTo(page, (u) => u.pathname === `/superadmin/support/ticket/${ticketId}`, '#status-form button[type=submit]');
  assert((await page.textContent('main')).includes('Statut mis à jour avec succès.'), 'resolved');
  await page.goto(`${server.url}/auth/logout`);

  // The practice's badge lights up; the user answers, which reopens the ticket.
  await signIn(page, server.url, 'admin', installation.password);
  await page.waitForSelector('#notif-support:not([hidden])');
  assert((await page.textContent('#notif-support [data-count]')) === '1', 'one unread answer');
  await clickTo(page, (u) => u.pathname === '/support/', '#notif-support');
  // The list shows the active tickets; the resolved one is under its filter.
  await page.selectOption('select[name="status"]', 'resolved');
  await clickTo(page, (u) => u.searchParams.get('status') === 'resolved', 'main form[method="get"] button[type=submit]');
  await clickTo(page, (u) => u.pathname === `/support/ticket/${ticketId}`, `#support-tickets tr[data-ticket="${ticketId}"] a`);
  assert((await page.textContent('#support-thread')).includes('relancé la synchronisation'), 'the answer is shown');
  await page.fill('#content', 'Toujours vide, désolé.');
  await clickTo(page, (u) => u.pathname === `/support/ticket/${ticketId}`, '#reply-form button[type=submit]');
  assert((await page.getAttribute('#ticket-badges [data-status]', 'data-status')) === 'in_progress', 'reopened');
}, { install: 'support' });
