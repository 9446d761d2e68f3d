// A practice user keeps a ticket open while the super-administrator answers it from another browser: the
// thread's poll brings the answer and the header's support badge counts it on that same page.
import { withPage, assert, signIn, launchBrowser } from './lib/harness.mjs';

const clickTo = (page, test, selector) => Promise.all([page.waitForURL(test), page.click(selector)]);

await withPage('an answer reaching the open ticket page lights the support badge', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);
  await page.goto(`${server.url}/support/nouveau`);
  await page.fill('#subject', 'Export impossible');
  await page.selectOption('#category', 'technique');
  await page.fill('#description', 'Le bouton d\u2019export ne produit aucun fichier depuis hier.');
  await clickTo(page, (u) => /^\/support\/ticket\/\d+$/.test(u.pathname), '#ticket-form button[type=submit]');
  const ticketId = page.url().split('/').pop();
  assert(await page.isHidden('#notif-support'), 'nothing unread yet');

  const agent = await launchBrowser();
  try {
    const desk = await agent.context.newPage();
    await signIn(desk, server.url, 'superadmin', installation.superPassword);
    await desk.goto(`${server.url}/superadmin/support/ticket/${ticketId}`);
    await desk.fill('#content', 'Corrigé de notre côté, pouvez-vous réessayer ?');
    await clickTo(desk, (u) => u.pathname === `/superadmin/support/ticket/${ticketId}`, '#reply-form button[type=submit]');
    assert((await desk.textContent('main')).includes('Réponse envoyée avec succès.'), 'answer sent');
  } finally {
    await agent.close();
  }

  await page.locator('#support-thread', { hasText: 'Corrigé de notre côté' }).waitFor();
  await page.waitForSelector('#notif-support:not([hidden])');
  assert((await page.textContent('#notif-support [data-count]')) === '1', 'one unread answer, on the ticket page itself');
}, { install: 'support-live' });
