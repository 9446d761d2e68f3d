// The address book in the running program, with CSRF protection on (development mode): the
// administrator adds, finds, changes, marks and removes a contact through the page's own scripts.
import { withPage, assert, signIn } from './lib/harness.mjs';

await withPage('the address book page creates, finds, changes and deletes a contact', async ({ page, server, installation }) => {
  const { password } = installation;
  page.on('dialog', (dialog) => dialog.accept());
  await signIn(page, server.url, 'admin', password);

  await page.goto(`${server.url}/parametres/contacts`);
  assert((await page.textContent('h1')).includes("Carnet d'adresses"), 'page title');
  assert(await page.isVisible('text=Aucun contact dans le carnet d\'adresses.'), 'empty book');

  // A write without the page's token is refused by the CSRF protection.
  const refused = await page.evaluate(async () => {
    const res = await fetch('/parametres/contacts/api', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ nom: 'Sans jeton' }),
    });
    return res.status;
  });
  assert(refused === 400, `write without token answered ${refused}`);

  // Create through the form.
  await page.click('#contact-nouveau');
  await page.fill('#contact-civilite', 'Dr');
  await page.fill('#contact-nom', 'Dupré');
  await page.fill('#contact-prenom', 'Hélène');
  await page.fill('#contact-specialite', 'Ophtalmologie');
  await page.selectOption('#contact-categorie', 'hopital');
  await Promise.all([page.waitForEvent('load'), page.click('#contact-enregistrer')]);
  const row = page.locator('#contacts-table tbody tr', { hasText: 'Dr Hélène Dupré' });
  assert(await row.count() === 1, 'created contact listed');
  assert((await row.textContent()).includes('Hôpital / Clinique'), 'category label');

  // The look-up finds it without accents or capitals; another text hides it.
  await page.fill('#contact-recherche', 'HELENE');
  await page.waitForFunction(() => !document.querySelector('#contacts-table tbody tr').classList.contains('hidden')
    && document.getElementById('contacts-vide').classList.contains('hidden'));
  await page.fill('#contact-recherche', 'zzz');
  await page.waitForFunction(() => !document.getElementById('contacts-vide').classList.contains('hidden'));
  assert(await row.isHidden(), 'row hidden by a search that does not match');
  await page.fill('#contact-recherche', '');
  await page.waitForFunction(() => document.getElementById('contacts-vide').classList.contains('hidden'));

  // The speciality filter lists the practice's specialities.
  await page.waitForSelector('#contact-specialite-filtre option[value="Ophtalmologie"]', { state: 'attached' });

  // A change through the form, read back from the server first.
  await row.locator('button[data-action="modifier"]').click();
  await page.waitForFunction(() => document.getElementById('contact-nom').value === 'Dupré');
  await page.fill('#contact-nom', '   ');
  await page.click('#contact-enregistrer');
  assert((await page.textContent('#contact-erreur')) === 'Nom requis', 'blank name refused on the page');
  await page.fill('#contact-nom', 'Dupré-Martin');
  await page.fill('#contact-ville', 'Lyon');
  await Promise.all([page.waitForEvent('load'), page.click('#contact-enregistrer')]);
  const changed = page.locator('#contacts-table tbody tr', { hasText: 'Dr Hélène Dupré-Martin' });
  assert((await changed.textContent()).includes('Lyon'), 'changed contact shows its town');

  // Favourite, then delete.
  await Promise.all([page.waitForEvent('load'), changed.locator('button[data-action="favori"]').click()]);
  assert(await page.locator('#contacts-table tbody tr .fa-star[title="Favori"]').count() === 1, 'marked favourite');
  await Promise.all([page.waitForEvent('load'),
    page.locator('#contacts-table tbody tr button[data-action="supprimer"]').click()]);
  assert(await page.locator('#contacts-table tbody tr').count() === 0, 'contact deleted');
  assert(await page.isVisible('text=Aucun contact dans le carnet d\'adresses.'), 'empty again');
}, { install: 'contacts', env: { APP_CONFIG: 'development' } });
