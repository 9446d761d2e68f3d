// Run by the desktop suite (tests/desktop/ai_settings_browser_test.cpp) against the desktop edition's
// loopback server, the run's token sent with every request as the window sends it. The first-run page makes
// the practice; its administrator sets up the AI services' stand-in as an OpenAI-compatible provider, creates
// a patient, opens the assistant from the menu, activates it with consent, watches an answer arrive as plain
// text while the model writes it and turn into formatted text at the end, with the records the model read
// named under it, approves a proposed change and
// finds it on the patient's page, asks an earlier question again, and starts a new conversation.
// Environment: QN_DESKTOP_URL, QN_DESKTOP_TOKEN, QN_TEST_AI_URL.
import { randomBytes } from 'node:crypto';
import { launchBrowser, assert } from '../lib/harness.mjs';

const url = process.env.QN_DESKTOP_URL;
const ai = process.env.QN_TEST_AI_URL;
const post = (path, body) => fetch(`${ai}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                     body: JSON.stringify(body) });
const behave = (name, behaviour) => post('/__behaviour', { model: name, ...behaviour });
// A chat-completions stream of these pieces of the model's reply.
const sse = (pieces) => [...pieces.map((p) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: p }, finish_reason: null }] })}\n\n`),
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`, 'data: [DONE]\n\n'];

const browser = await launchBrowser({ extraHTTPHeaders: { 'X-Quillarion-Desktop': process.env.QN_DESKTOP_TOKEN } });
let failed = false;
try {
  const page = await browser.context.newPage();
  const key = `sk-binome-${randomBytes(6).toString('hex')}`;
  const model = `binome-${randomBytes(6).toString('hex')}`;
  const texts = async (selector) => page.locator(selector).allTextContents();

  // The first run: the practice and its administrator.
  await page.goto(`${url}/desktop/setup`);
  await page.fill('#cabinet', 'Cabinet des Tilleuls');
  await page.fill('#first_name', 'Claire');
  await page.fill('#last_name', 'Morvan');
  await page.fill('#email', 'claire@cabinet-des-tilleuls.fr');
  await page.fill('#password', 'mot-de-passe-des-tilleuls-2026');
  await page.fill('#confirm', 'mot-de-passe-des-tilleuls-2026');
  await Promise.all([page.waitForURL((u) => u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);
  await page.fill('#username', 'claire@cabinet-des-tilleuls.fr');
  await page.fill('#password', 'mot-de-passe-des-tilleuls-2026');
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith('/auth/login')), page.click('button[type=submit]')]);
  // Before AI is set up, the assistant's page says why it cannot be used.
  await Promise.all([page.waitForURL((u) => u.pathname === '/ai/binome'), page.click('#nav-binome')]);
  await page.locator('#chatbot-config-error').waitFor();
  assert((await page.textContent('#chatbot-config-error')).trim().length > 0, 'the reason is given');
  assert(await page.isDisabled('#chatbot-activate'), 'no activation without a configuration');

  // AI on, with the stand-in as the practice's provider.
  await page.goto(`${url}/parametres/ia`);
  await page.check('#ia_enabled');
  await page.check('#compatible_enabled');
  await page.fill('#compatible_base_url', `${ai}/v1`);
  await page.fill('#compatible_api_key', key);
  await page.fill('#compatible_model', model);
  await Promise.all([page.waitForURL((u) => u.pathname === '/parametres/ia'), page.click('#ia-save')]);
  assert((await page.textContent('main')).includes('Paramètres IA enregistrés.'), 'AI settings saved');

  // The patient the assistant will propose to change.
  await page.goto(`${url}/patients/patient/create`);
  await page.fill('#nom', 'Durand');
  await page.fill('#prenom', 'Alice');
  await page.fill('#date_naissance', '1990-04-12');
  await page.selectOption('#sexe', 'F');
  await Promise.all([page.waitForURL((u) => /^\/patients\/patient\/\d+$/.test(u.pathname)),
                     page.click('main button[type=submit][name=submit]')]);
  const patientPath = new URL(page.url()).pathname;
  const patientId = Number(patientPath.split('/').pop());

  // From the menu to the assistant, which waits for consent.
  await page.goto(`${url}/dashboard`);
  await Promise.all([page.waitForURL((u) => u.pathname === '/ai/binome'), page.click('#nav-binome')]);
  assert((await page.textContent('h1')).includes('Zavuzi DA'), 'the assistant page');
  await page.locator('#chatbot-catalog li', { hasText: 'Patients' }).waitFor();
  assert((await page.textContent('#chatbot-provider')).includes(model), 'the provider label names the model');
  assert(await page.isHidden('#chatbot-conversation'), 'no conversation before consent');
  await page.click('#chatbot-activate');
  await page.locator('#chatbot-notice', { hasText: 'Confirmez l’accès aux données et leur transmission au fournisseur choisi.' }).waitFor();
  assert(await page.isHidden('#chatbot-conversation'), 'still inactive without consent');
  await page.check('#chatbot-consent-box');
  await page.click('#chatbot-activate');
  await page.locator('#chatbot-conversation').waitFor();

  // A read of the patients, then an answer written as the model streams it: plain text while it grows,
  // formatted once done, with the records it was drawn from. The stand-in holds the answer's stream after
  // two pieces until released.
  const question = 'Résume le dossier de Durand';
  await behave(model, { replies: [
    JSON.stringify({ tool: 'read', args: { resource: 'patients', search: 'Durand' } }),
    { events: sse(['{"answer":"## Bilan du jour\\n\\nLe patient ', '**Durand** est suivi', ' depuis mars."}']), hold_at: 2 },
  ] });
  await page.fill('#chatbot-input', question);
  await page.press('#chatbot-input', 'Enter');
  const growing = page.locator('.chatbot-assistant.is-streaming .chatbot-text');
  await growing.filter({ hasText: '**Durand** est suivi' }).waitFor();
  assert((await growing.textContent()).startsWith('## Bilan du jour'), 'the Markdown shows as typed while streaming');
  assert((await growing.locator('strong, h2').count()) === 0, 'no formatting while streaming');
  assert(await page.isDisabled('#chatbot-send'), 'one question at a time');
  assert((await page.textContent('#chatbot-status')).trim() === 'Consultation des données autorisées…',
         `the status of the last tool while the answer comes: ${await page.textContent('#chatbot-status')}`);
  await post('/__release', { model });
  await page.locator('.chatbot-assistant:not(.is-streaming) strong', { hasText: 'Durand' }).waitFor();
  assert((await texts('.chatbot-assistant h2')).includes('Bilan du jour'), 'the heading drawn');
  await page.locator('.chatbot-sources', { hasText: `Sources consultées : Patients #${patientId}` }).waitFor();
  assert((await texts('.chatbot-user .chatbot-text')).join('|') === question, 'the question kept');
  assert(await page.isEnabled('#chatbot-send'), 'ready for the next question');
  assert(await page.isHidden('#chatbot-status'), 'no status once done');

  // A proposed change, approved, written to the patient's record.
  await behave(model, { markdown: JSON.stringify({ tool: 'propose', args: { resource: 'patients', operation: 'update', id: patientId,
                                                                             values: { medecin_traitant: 'Dr Lefèvre' } } }) });
  await page.fill('#chatbot-input', 'Indique le Dr Lefèvre comme médecin traitant de Durand');
  await page.click('#chatbot-send');
  const proposal = page.locator('.chatbot-proposal');
  await proposal.waitFor();
  const shown = await proposal.textContent();
  assert(shown.includes('Dr Lefèvre') && shown.includes('Alice DURAND') && shown.includes(`#${patientId}`), `proposal: ${shown}`);
  assert((await texts('.chatbot-assistant .chatbot-text')).some((t) => t.includes('Rien n’a encore été enregistré.')),
         'the fixed proposal answer');
  await proposal.locator('.chatbot-approve').click();
  const note = `Modification validée et enregistrée : patients #${patientId}.`;
  await page.locator('#chatbot-notice', { hasText: note }).waitFor();
  await page.locator('.chatbot-assistant .chatbot-text', { hasText: note }).waitFor();
  assert((await page.locator('.chatbot-proposal').count()) === 0, 'no proposal left');
  const record = await browser.context.newPage();
  await record.goto(`${url}${patientPath}`);
  assert((await record.textContent('main')).includes('Dr Lefèvre'), 'the patient record changed');
  await record.close();

  // The first question asked again: the conversation starts over from it.
  await behave(model, { markdown: '{"answer":"Réponse à la question reformulée."}' });
  await page.locator('.chatbot-user').first().locator('.chatbot-edit').click();
  assert(await page.isVisible('#chatbot-editing'), 'editing shown');
  assert((await page.inputValue('#chatbot-input')) === question, 'the question back in the field');
  await page.fill('#chatbot-input', 'Résume le dossier de Durand en une phrase');
  await page.click('#chatbot-send');
  await page.locator('.chatbot-assistant .chatbot-text', { hasText: 'Réponse à la question reformulée.' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#chatbot-messages .chatbot-message').length === 2);
  assert((await texts('.chatbot-user .chatbot-text')).join('|') === 'Résume le dossier de Durand en une phrase', 'the edited question replaces the rest');
  assert(await page.isHidden('#chatbot-editing'), 'editing over');

  // A new conversation.
  await page.click('#chatbot-reset');
  await page.locator('#chatbot-messages .chatbot-empty').waitFor();
  const state = await page.evaluate(() => fetch('/ai/binome/state', { headers: { Accept: 'application/json' } }).then((r) => r.json()));
  assert(state.active === true && state.messages.length === 0 && state.proposals.length === 0, `state after reset: ${JSON.stringify(state)}`);
  console.log('the desktop assistant page works in the browser');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
