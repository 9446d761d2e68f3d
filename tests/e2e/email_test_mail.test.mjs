// The administrator sets up the practice's SMTP account against the test mail relay that scripts/test
// starts, sends a test mail from the test page, and finds it in the history; the relay got the message.
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { withPage, assert, signIn } from './lib/harness.mjs';

const relayPort = process.env.QN_TEST_SMTP_STARTTLS_PORT;
const relayCa = process.env.QN_TEST_SMTP_CA_FILE;
const received = process.env.QN_TEST_SMTP_RECEIVED;

await withPage('an administrator configures SMTP, sends a test mail and finds it in the history', async ({ page, server, installation }) => {
  assert(relayPort && relayCa && received, 'the test mail relay is not started (run through scripts/test)');
  await signIn(page, server.url, 'admin', installation.password);

  // Nothing configured yet: the test page sends the user to the settings first.
  await page.goto(`${server.url}/parametres/email/test`);
  assert(new URL(page.url()).pathname === '/parametres/email', `test page without settings: ${page.url()}`);
  assert((await page.textContent('main')).includes('Configuration SMTP incomplète.'), 'incomplete settings message');

  await page.fill('#mail_server', 'localhost');
  await page.fill('#mail_port', relayPort);
  await page.fill('#mail_username', 'relay-user@exemple.fr');
  await page.fill('#mail_password', 'relay-password');
  await page.check('#mail_use_tls');
  await page.uncheck('#mail_use_ssl');
  await page.fill('#mail_default_sender', 'Cabinet E2E <relay-user@exemple.fr>');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name=save_config]')]);
  assert((await page.textContent('main')).includes('Configuration email sauvegardée avec succès.'), 'settings saved');
  assert(await page.inputValue('#mail_password') === '', 'the password is never shown');

  await Promise.all([page.waitForURL((u) => u.pathname === '/parametres/email/test'), page.click('#test-email-link')]);
  assert(await page.inputValue('#sujet') === 'Test SMTP Quillarion', 'default subject');
  const to = `e2e-${randomBytes(6).toString('hex')}@exemple.fr`;
  const subject = `Essai du cabinet ${randomBytes(3).toString('hex')}`;
  await page.fill('#destinataire', to);
  await page.fill('#sujet', subject);
  await page.fill('#message', 'Le relais reçoit-il bien ce message ?');
  await Promise.all([page.waitForLoadState('load'), page.click('button[name=envoyer]')]);
  const shown = await page.textContent('main');
  assert(shown.includes(`Email de test envoyé avec succès à ${to}`), `sending message: ${shown}`);

  const file = join(received, `${to}.json`);
  assert(existsSync(file), `the relay kept nothing for ${to}`);
  const mail = JSON.parse(readFileSync(file, 'utf8'));
  assert(mail.subject === subject, `relay subject: ${mail.subject}`);
  assert(mail.user === 'relay-user@exemple.fr' && mail.secure, `relay session: ${mail.user} secure=${mail.secure}`);
  assert(mail.html.includes('Le relais reçoit-il bien ce message ?'), 'the typed message is in the mail');

  await Promise.all([page.waitForURL((u) => u.pathname === '/parametres/email/logs'), page.click('a[href="/parametres/email/logs"]')]);
  await page.selectOption('#type_email', 'autre');
  await page.selectOption('#statut', 'envoye');
  await Promise.all([page.waitForURL((u) => u.searchParams.get('statut') === 'envoye'), page.click('form.filters button[type=submit]')]);
  const row = page.locator('tr.email-log', { hasText: to });
  assert(await row.count() === 1, 'the test mail is listed once in the history');
  assert((await row.textContent()).includes(subject), 'with its subject');
}, { install: 'emailtest', env: { MAIL_EXTRA_CA_FILE: relayCa || '' } });
