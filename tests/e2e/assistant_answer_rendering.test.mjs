// The assistant page's pure parts (js/ai/chatbot_render.js) in Chromium, with the vendored marked and
// DOMPurify the page loads: an answer's Markdown becomes formatted text, while raw HTML, images, and links
// other than http, https and mailto never become live elements; the event stream is cut into lines across
// chunk boundaries and a line that is no event object is refused.
import { withPage, assert } from './lib/harness.mjs';

await withPage('the assistant renders answers safely and reads its event stream by lines', async ({ page, server }) => {
  await page.setContent('<!doctype html><html lang="fr"><head><meta charset="utf-8"></head><body></body></html>');
  for (const file of ['vendor/marked/marked.umd.js', 'vendor/dompurify/purify.min.js', 'js/ai/chatbot_render.js']) {
    await page.addScriptTag({ url: `${server.url}/static/${file}` });
  }

  // Each case: the Markdown, then what the rendered fragment must hold.
  const cases = [
    { name: 'formatting', md: '## Bilan\n\nLe patient **Durand** est *suivi*.\n\n- un\n- deux',
      tags: { h2: 1, strong: 1, em: 1, li: 2 }, text: ['Bilan', 'Durand'] },
    { name: 'table', md: '| Statut | Nombre |\n|---|---:|\n| Payé | 3 |', tags: { table: 1, th: 2, td: 2 } },
    { name: 'raw HTML shown as text', md: 'Avant <b>gras</b> <script>window.pwned = 1</script>\n\n<div onclick="x()">bloc</div>',
      tags: { b: 0, script: 0, div: 0 }, text: ['<b>gras</b>', '<script>window.pwned = 1</script>', '<div onclick="x()">bloc</div>'] },
    { name: 'image kept as its text', md: 'Voir ![radio du patient](https://exemple.fr/a.png) ici',
      tags: { img: 0 }, text: ['radio du patient'] },
    { name: 'image with an error handler', md: '<img src=x onerror="window.pwned = 2">', tags: { img: 0 } },
    { name: 'https link', md: '[la HAS](https://www.has-sante.fr/page?a=1)',
      links: ['https://www.has-sante.fr/page?a=1'] },
    { name: 'mailto and autolink', md: 'Écrire à [Dr Martin](mailto:martin@exemple.fr) ou https://exemple.fr',
      links: ['mailto:martin@exemple.fr', 'https://exemple.fr/'] },
    { name: 'javascript link', md: '[cliquer](javascript:window.pwned=3)', links: [], text: ['cliquer'] },
    { name: 'javascript link with entities', md: '[x](jav&#x61;script:alert(1)) [y](JAVASCRIPT:alert(1))', links: [] },
    { name: 'data and relative links', md: '[a](data:text/html;base64,PHNjcmlwdD4=) [b](/patients/patient/1) [c](//exemple.fr)',
      links: [], text: ['a', 'b', 'c'] },
    { name: 'title cannot break out', md: '[t](https://exemple.fr "x\\" onmouseover=\\"window.pwned=4")',
      links: ['https://exemple.fr/'], attributes: ['href', 'title', 'rel'] },
  ];
  const results = await page.evaluate((all) => all.map((c) => {
    const host = document.createElement('div');
    host.appendChild(window.QnChatbot.renderMarkdown(c.md));
    document.body.appendChild(host);
    const counts = {};
    for (const tag of Object.keys(c.tags || {})) counts[tag] = host.querySelectorAll(tag).length;
    const links = [...host.querySelectorAll('a')];
    const attributes = [...new Set(links.flatMap((a) => a.getAttributeNames()))].sort();
    const onAttributes = [...host.querySelectorAll('*')].some((e) => e.getAttributeNames().some((n) => n.startsWith('on')));
    return { counts, text: host.textContent, links: links.map((a) => a.href), attributes, onAttributes };
  }), cases);
  results.forEach((r, i) => {
    const c = cases[i];
    for (const [tag, n] of Object.entries(c.tags || {})) assert(r.counts[tag] === n, `${c.name}: ${n} <${tag}>, found ${r.counts[tag]}`);
    for (const t of c.text || []) assert(r.text.includes(t), `${c.name}: shows ${JSON.stringify(t)} in ${JSON.stringify(r.text)}`);
    if (c.links) assert(JSON.stringify(r.links) === JSON.stringify(c.links), `${c.name}: links ${JSON.stringify(r.links)}`);
    if (c.attributes) assert(JSON.stringify(r.attributes) === JSON.stringify(c.attributes.sort()), `${c.name}: attributes ${r.attributes}`);
    assert(!r.onAttributes, `${c.name}: no event handler attribute`);
  });
  assert((await page.evaluate(() => window.pwned)) === undefined, 'nothing of an answer ran');

  // The stream's lines, cut anywhere by the network, multi-byte characters included.
  const lines = await page.evaluate(() => {
    const Q = window.QnChatbot;
    const bytes = new TextEncoder().encode('{"type":"status","message":"Analyse en cours…"}\n\n{"type":"delta","text":"é"}\n{"type":"done"');
    const decoder = new TextDecoder('utf-8');
    const splitter = new Q.LineSplitter();
    const seen = [];
    for (let i = 0; i < bytes.length; i += 3) seen.push(...splitter.push(decoder.decode(bytes.slice(i, i + 3), { stream: true })));
    seen.push(...splitter.push(decoder.decode()), ...splitter.end());
    return { seen, events: seen.map((l) => Q.parseEvent(l)) };
  });
  assert(JSON.stringify(lines.seen) === JSON.stringify(['{"type":"status","message":"Analyse en cours…"}', '{"type":"delta","text":"é"}', '{"type":"done"']),
         `lines: ${JSON.stringify(lines.seen)}`);
  assert(lines.events[0].message === 'Analyse en cours…' && lines.events[1].text === 'é', 'events read whole');
  assert(lines.events[2] === null, 'a cut line is no event');
  const refused = await page.evaluate(() => ['[1]', '"texte"', '{"type":1}', 'null', '{"text":"a"}']
    .map((l) => window.QnChatbot.parseEvent(l)));
  assert(refused.every((e) => e === null), `no event from ${JSON.stringify(refused)}`);
  const values = await page.evaluate(() => [null, '', true, false, 12, 'Dr Martin', { a: 1 }].map(window.QnChatbot.formatValue));
  assert(JSON.stringify(values) === JSON.stringify(['—', '—', 'Oui', 'Non', '12', 'Dr Martin', '{"a":1}']), `values: ${values}`);
});
