// Deleting a user asks first, with the user's name shown as typed: a name written to break out of a
// script string neither runs nor changes the question, and declining keeps the user.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the deletion question shows a hostile name as text and declining keeps the user', async ({ page, server, installation }) => {
  await signIn(page, server.url, 'admin', installation.password);

  const lastName = `x'); window.pwned = 1; ('`;
  await page.goto(`${server.url}/auth/user/create`);
  await page.fill('#username', 'obrien');
  await page.fill('#email', 'obrien@cabinet.fr');
  await page.fill('#first_name', 'Sean');
  await page.fill('#last_name', lastName);
  await page.fill('#password', 'un mot de passe long');
  await page.fill('#confirm_password', 'un mot de passe long');
  await page.selectOption('#role', { label: 'Secrétaire' });
  await Promise.all([page.waitForURL((u) => u.pathname === '/auth/users'), page.click('button[type=submit]')]);

  const question = `Supprimer l'utilisateur Sean ${lastName} ?`;
  const remove = page.locator('tr', { hasText: 'obrien@cabinet.fr' }).locator('button[type=submit]');
  const asked = [];
  page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.dismiss(); });
  await remove.click();
  assert(asked.length === 1 && asked[0] === question, `question asked: ${JSON.stringify(asked)}`);
  assert(new URL(page.url()).pathname === '/auth/users', `declined: still on the list, ${page.url()}`);
  assert((await page.textContent('main')).includes('obrien@cabinet.fr'), 'declined: the user stays');
  assert((await page.evaluate(() => window.pwned)) === undefined, 'the name never ran');

  page.once('dialog', (dialog) => { asked.push(dialog.message()); dialog.accept(); });
  await remove.click();
  await page.getByText('supprimé avec succès').waitFor();
  assert(asked.length === 2 && asked[1] === question, `question asked again: ${JSON.stringify(asked)}`);
  const main = await page.textContent('main');
  assert(main.includes(`Utilisateur Sean ${lastName} supprimé avec succès.`), `deleted: ${main}`);
  assert(!main.includes('obrien@cabinet.fr'), 'the user is gone from the list');
}, { install: 'users' });
