// A stand-in for the ONLYOFFICE Document Server, written from the exchanges this system has with it:
// an editor script for the browser, the fetch of the signed file address, save callbacks signed with the
// shared secret, the conversion service, and the bodies a hostile or broken server could answer.
//
//   node tests/fakes/docserver.mjs --port N [--secret S] [--dir D]
//
// Prints "docserver listening on http://127.0.0.1:N" once ready. Anything under /s/<mode>/<tag>/ behaves
// as that mode (the application's server address may carry such a path, so parallel tests do not share
// state); every request under a prefix is recorded and read back with GET /fake/requests?prefix=...
//
// Bodies under /files/:
//   edited.docx[?text=T&pad=N]  a small valid DOCX whose paragraph says T (N bytes of padding: a bigger one)
//   oversized                   16 MiB + 1 bytes, chunked, no Content-Length
//   declared-oversized          Content-Length 16777217
//   slow.docx[?ms=M]            a DOCX sent 1 KiB every M ms (100 by default)
//   redirect                    302 to edited.docx
//   not-zip                     plain text
//   zip-without-document.docx   a ZIP with [Content_Types].xml only
//   many-entries.docx           a DOCX with 2001 entries
//   bomb.docx                   a DOCX declaring 65 MiB once inflated
//   saved/<id>.docx             what the editor saved
//   converted/<id>.pdf          a conversion's PDF
//   held.docx?gate=G[&text=T]   a small DOCX sent only once POST /fake/release?gate=G arrives
//
// GET /fake/held?gate=G answers {"held": n} as soon as a download of gate G is waiting (n = 0 after 10 s):
// a test acts while the application is in the middle of a download, then releases it.
import { execFile } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { crc32, deflateRawSync } from 'node:zlib';
import jwt from 'jsonwebtoken';

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const port = Number(args.port || 0);
const secret = args.secret || process.env.QN_TEST_DOCSERVER_SECRET || '';
const dir = args.dir || mkdtempSync(join(tmpdir(), 'qn-docserver-'));
mkdirSync(join(dir, 'saved'), { recursive: true });
mkdirSync(join(dir, 'converted'), { recursive: true });
let base = '';

// --- ZIP and DOCX ----------------------------------------------------------------------------------------

// entries: [{ name, data: Buffer, deflate?: bool, declaredSize?: number }]
function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name, 'utf8');
    const data = e.deflate ? deflateRawSync(e.data) : e.data;
    const method = e.deflate ? 8 : 0;
    const crc = crc32(e.data) >>> 0;
    const size = e.data.length;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(0, 10);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(0, 12);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(size, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, data);
    centrals.push(central, name);
    offset += local.length + name.length + data.length;
  }
  const dirBuf = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dirBuf.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dirBuf, end]);
}

const xmlEscape = (t) => String(t).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

function docxEntries(text) {
  return [
    { name: '[Content_Types].xml', deflate: true, data: Buffer.from(
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
      '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/>' +
      '<Default Extension="bin" ContentType="application/octet-stream"/>' +
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>' +
      '</Types>') },
    { name: '_rels/.rels', deflate: true, data: Buffer.from(
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
      '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>' +
      '</Relationships>') },
    { name: 'word/document.xml', deflate: true, data: Buffer.from(
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
      '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' +
      `<w:p><w:r><w:t xml:space="preserve">${xmlEscape(text)}</w:t></w:r></w:p>` +
      '</w:body></w:document>') },
  ];
}

// Padding is stored, not deflated, and pseudo-random, so the file really weighs what was asked.
function padding(n) {
  const out = Buffer.alloc(n);
  let x = 0x12345678;
  for (let i = 0; i < n; i += 1) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

function docx(text, pad = 0) {
  const entries = docxEntries(text);
  if (pad > 0) entries.push({ name: 'word/media/padding.bin', data: padding(pad) });
  return zip(entries);
}

const cache = new Map();
function cached(name, make) {
  if (cache.size > 64) cache.clear();
  if (!cache.has(name)) cache.set(name, make());
  return cache.get(name);
}

// --- helpers ---------------------------------------------------------------------------------------------

const recorded = [];  // { prefix, method, path, headers, body }
const held = new Map();         // gate -> [{ res, text }]: downloads waiting for their release
const heldWaiters = new Map();  // gate -> [resolve]: GET /fake/held calls waiting for a download

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > 64 * 1024 * 1024) { reject(new Error('body too large')); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

const cors = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type',
};

function send(res, status, body, type = 'text/plain; charset=utf-8', extra = {}) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(String(body));
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': data.length, ...cors, ...extra });
  res.end(data);
}
const sendJson = (res, status, value) => send(res, status, JSON.stringify(value), 'application/json');
const sendXml = (res, status, xml) => send(res, status,
  `<?xml version="1.0" encoding="utf-8"?>\n${xml}`, 'application/xml');

// The suite's time scale (scripts/test exports it) stretches this fake's own limits as well.
const timeScale = (() => {
  const v = Number(process.env.QN_TEST_TIME_SCALE || 1);
  return Number.isFinite(v) && v >= 1 && v <= 100 ? v : 1;
})();
const scaled = (ms) => Math.round(ms * timeScale);

// GET or POST with Node's own client; never follows redirects, the body capped at 64 MiB.
function fetchBytes(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const lib = url.startsWith('https:') ? https : http;
    const req = lib.request(url, { method, headers, timeout: scaled(30000) }, (res) => {
      readBody(res).then((data) => resolve({ status: res.statusCode, headers: res.headers, body: data }), reject);
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

// The signed configuration the application handed to the browser: its token must verify with the shared
// secret and carry the same configuration.
function checkConfig(config) {
  if (!secret) return null;
  if (!config || typeof config.token !== 'string') return 'configuration sans jeton';
  try {
    const claims = jwt.verify(config.token, secret, { algorithms: ['HS256'] });
    const { token, ...rest } = config;
    for (const k of Object.keys(rest)) {
      if (JSON.stringify(claims[k]) !== JSON.stringify(rest[k])) return `jeton différent de la configuration (${k})`;
    }
  } catch (e) {
    return `jeton de configuration refusé: ${e.message}`;
  }
  return null;
}

// Posts a save callback as the document server does: the data in the body with its token, and the same
// data as {payload} in the Authorization header.
async function postCallback(callbackUrl, data, { tokenIn = 'both', signWith = secret } = {}) {
  const body = { ...data };
  const headers = { 'Content-Type': 'application/json' };
  if (signWith) {
    if (tokenIn === 'both' || tokenIn === 'body') body.token = jwt.sign({ ...data }, signWith, { algorithm: 'HS256' });
    if (tokenIn === 'both' || tokenIn === 'header') {
      headers.Authorization = `Bearer ${jwt.sign({ payload: data }, signWith, { algorithm: 'HS256' })}`;
    }
  }
  const answer = await fetchBytes(callbackUrl, { method: 'POST', headers, body: JSON.stringify(body) });
  let json = null;
  try { json = JSON.parse(answer.body.toString('utf8')); } catch { /* not JSON */ }
  return { status: answer.status, body: json ?? answer.body.toString('utf8') };
}

// --- the editor ------------------------------------------------------------------------------------------

const editorScript = (apiBase) => `// Fake ONLYOFFICE editor: enough of DocsAPI for the application's editor page.
(function () {
  var api = ${JSON.stringify(apiBase)};
  function post(path, body) {
    return fetch(api + path, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body) }).then(function (r) { return r.json(); });
  }
  function DocEditor(placeholder, config) {
    var host = document.getElementById(placeholder);
    var box = document.createElement('div');
    box.className = 'fake-docserver-editor';
    box.setAttribute('data-state', 'opening');
    var status = document.createElement('p');
    status.className = 'fake-docserver-status';
    status.textContent = 'Ouverture…';
    var save = document.createElement('button');
    save.type = 'button';
    save.className = 'fake-docserver-save';
    save.textContent = 'Enregistrer';
    save.disabled = true;
    box.appendChild(status);
    box.appendChild(save);
    if (host) { host.innerHTML = ''; host.appendChild(box); }
    window.__fakeDocEditor = { config: config };
    post('/editor/open', { config: config }).then(function (r) {
      window.__fakeDocEditor.open = r;
      if (!r.ok) { box.setAttribute('data-state', 'error'); status.textContent = 'Erreur: ' + r.error; return; }
      box.setAttribute('data-state', 'ready');
      status.textContent = r.title + ' (' + r.size + ' octets)';
      save.disabled = !r.canSave;
      if (config.events && config.events.onDocumentReady) config.events.onDocumentReady();
    }, function (e) { box.setAttribute('data-state', 'error'); status.textContent = 'Erreur: ' + e; });
    save.addEventListener('click', function () {
      box.setAttribute('data-state', 'saving');
      post('/editor/save', { key: config.document.key, text: window.__fakeDocEditorText || 'Texte modifié dans l\\'éditeur' })
        .then(function (r) {
          window.__fakeDocEditor.save = r;
          box.setAttribute('data-state', r.ok ? 'saved' : 'error');
          status.textContent = r.ok ? 'Enregistré' : 'Erreur: ' + JSON.stringify(r.answer || r.error);
        });
    });
    this.destroyEditor = function () { if (host) host.innerHTML = ''; };
  }
  window.DocsAPI = { DocEditor: DocEditor };
})();
`;

const sessions = new Map();  // key -> { config, original }

async function editorOpen(req, res, body) {
  const config = body.config;
  const refusal = checkConfig(config);
  if (refusal) return sendJson(res, 200, { ok: false, error: refusal });
  try {
    const file = await fetchBytes(config.document.url);
    if (file.status !== 200) return sendJson(res, 200, { ok: false, error: `fichier HTTP ${file.status}` });
    sessions.set(config.document.key, { config, original: file.body });
    return sendJson(res, 200, {
      ok: true, size: file.body.length, title: config.document.title,
      sha256: createHash('sha256').update(file.body).digest('hex'),
      canSave: Boolean(config.editorConfig && config.editorConfig.callbackUrl),
    });
  } catch (e) {
    return sendJson(res, 200, { ok: false, error: String(e.message || e) });
  }
}

async function editorSave(req, res, body) {
  const session = sessions.get(body.key);
  if (!session) return sendJson(res, 200, { ok: false, error: 'document non ouvert' });
  const callbackUrl = session.config.editorConfig && session.config.editorConfig.callbackUrl;
  if (!callbackUrl) return sendJson(res, 200, { ok: false, error: 'lecture seule' });
  const id = randomUUID();
  const data = docx(body.text || 'Texte modifié');
  writeFileSync(join(dir, 'saved', `${id}.docx`), data);
  const url = `${base}/files/saved/${id}.docx`;
  try {
    const answer = await postCallback(callbackUrl, {
      key: body.key, status: 2, url, users: ['1'], actions: [{ type: 0, userid: '1' }],
    });
    const ok = answer.status === 200 && answer.body && answer.body.error === 0;
    return sendJson(res, 200, { ok, answer, url, sha256: createHash('sha256').update(data).digest('hex') });
  } catch (e) {
    return sendJson(res, 200, { ok: false, error: String(e.message || e) });
  }
}

// --- conversion ------------------------------------------------------------------------------------------

let conversions = Promise.resolve();
// One conversion at a time: parallel runs on one profile would collide. Under scripts/test the LibreOffice it
// keeps listening for the run converts (no start-up per document); alone, a headless soffice per document.
const officePort = process.env.QN_TEST_OFFICE_PORT, officeLock = process.env.QN_TEST_OFFICE_LOCK;
const officeConvert = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'office_convert.py');
function toPdf(docxBytes) {
  const run = conversions.then(() => new Promise((resolve, reject) => {
    const work = mkdtempSync(join(dir, 'convert-'));
    const input = join(work, 'source.docx');
    writeFileSync(input, docxBytes);
    const [program, args] = officePort && officeLock
      ? ['/usr/bin/python3', [officeConvert, officePort, officeLock, work, input]]
      : ['soffice', [`-env:UserInstallation=file://${join(dir, 'lo-profile')}`, '--headless', '--norestore',
          '--convert-to', 'pdf', '--outdir', work, input]];
    execFile(program, args, { timeout: scaled(120000) }, (err) => {
      try {
        if (err) throw err;
        resolve(readFileSync(join(work, 'source.pdf')));
      } catch (e) {
        reject(e);
      } finally {
        rmSync(work, { recursive: true, force: true });
      }
    });
  }));
  conversions = run.catch(() => {});
  return run;
}

async function convert(req, res, body, mode) {
  let request;
  try { request = JSON.parse(body.toString('utf8')); } catch { return sendXml(res, 200, '<FileResult><Error>-7</Error></FileResult>'); }
  if (mode === 'http-500') return send(res, 500, 'panne du serveur de documents');
  if (mode.startsWith('error')) {
    return sendXml(res, 200, `<FileResult><Error>${mode.slice('error'.length)}</Error></FileResult>`);
  }
  if (mode === 'no-fileurl') return sendXml(res, 200, '<FileResult><Percent>100</Percent></FileResult>');
  if (mode === 'not-xml') return send(res, 200, 'ceci n\'est pas du XML', 'application/xml');
  if (secret) {
    const header = req.headers.authorization || '';
    const token = header.startsWith('Bearer ') ? header.slice(7) : request.token;
    try {
      jwt.verify(token || '', secret, { algorithms: ['HS256'] });
    } catch {
      return sendXml(res, 200, '<FileResult><Error>-8</Error></FileResult>');
    }
  }
  let pdf;
  if (mode === 'pdf-oversized') {
    return sendXml(res, 200, `<FileResult><FileUrl>${xmlEscape(`${base}/files/oversized`)}</FileUrl><EndConvert>True</EndConvert></FileResult>`);
  }
  // The PDF offered on another host than the server's own addresses.
  if (mode === 'foreign-pdf') {
    return sendXml(res, 200, '<FileResult><FileUrl>http://192.0.2.1:9/converted.pdf</FileUrl><EndConvert>True</EndConvert></FileResult>');
  }
  // An explicit success code beside the address (a body that is not a PDF: nothing converted).
  if (mode === 'zero-code-pdf') {
    return sendXml(res, 200, `<FileResult><Error>0</Error><FileUrl>${xmlEscape(`${base}/files/edited.docx?text=zero`)}</FileUrl><EndConvert>True</EndConvert></FileResult>`);
  }
  if (mode === 'pdf-redirect') {
    return sendXml(res, 200, `<FileResult><FileUrl>${xmlEscape(`${base}/files/redirect`)}</FileUrl><EndConvert>True</EndConvert></FileResult>`);
  }
  try {
    const source = await fetchBytes(request.url);
    if (source.status !== 200) return sendXml(res, 200, '<FileResult><Error>-4</Error></FileResult>');
    pdf = await toPdf(source.body);
  } catch {
    return sendXml(res, 200, '<FileResult><Error>-3</Error></FileResult>');
  }
  const id = randomUUID();
  writeFileSync(join(dir, 'converted', `${id}.pdf`), pdf);
  // The real server names itself as it was reached; "localhost-pdf" answers as if behind localhost.
  const own = mode === 'localhost-pdf' ? base.replace('127.0.0.1', 'localhost') : base;
  const fileUrl = `${own}/files/converted/${id}.pdf`;
  return sendXml(res, 200,
    `<FileResult><FileUrl>${xmlEscape(fileUrl)}</FileUrl><Percent>100</Percent><EndConvert>True</EndConvert></FileResult>`);
}

// --- bodies ----------------------------------------------------------------------------------------------

const DOCX_TYPE = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
const MIB16 = 16 * 1024 * 1024;

function streamBytes(res, total, chunk, delayMs) {
  let sent = 0;
  const piece = Buffer.alloc(chunk, 0x41);
  const next = () => {
    if (res.destroyed) return;
    if (sent >= total) { res.end(); return; }
    const n = Math.min(chunk, total - sent);
    sent += n;
    const more = res.write(n === chunk ? piece : piece.subarray(0, n));
    if (delayMs) setTimeout(next, delayMs);
    else if (more) setImmediate(next);
    else res.once('drain', next);
  };
  next();
}

function files(req, res, name, query) {
  switch (name) {
    case 'edited.docx': {
      const text = query.get('text') || 'Texte modifié dans l\'éditeur';
      const pad = Number(query.get('pad') || 0);
      // Kept: a benchmark asks for the same big file many times at once.
      return send(res, 200, cached(`edited:${pad}:${text}`, () => docx(text, pad)), DOCX_TYPE);
    }
    case 'oversized':
      res.writeHead(200, { 'Content-Type': DOCX_TYPE, ...cors });
      return streamBytes(res, MIB16 + 1, 65536, 0);
    case 'declared-oversized':
      res.writeHead(200, { 'Content-Type': DOCX_TYPE, 'Content-Length': MIB16 + 1, ...cors });
      return streamBytes(res, MIB16 + 1, 65536, 0);
    case 'slow.docx': {
      const data = cached('slow', () => docx('lent', 256 * 1024));
      const ms = Number(query.get('ms') || 100);
      res.writeHead(200, { 'Content-Type': DOCX_TYPE, ...cors });
      let offset = 0;
      const next = () => {
        if (res.destroyed) return;
        if (offset >= data.length) { res.end(); return; }
        res.write(data.subarray(offset, offset + 1024));
        offset += 1024;
        setTimeout(next, ms);
      };
      return next();
    }
    case 'held.docx': {
      const gate = query.get('gate') || '';
      if (!held.has(gate)) held.set(gate, []);
      held.get(gate).push({ res, text: query.get('text') || 'Enregistré depuis l\'éditeur' });
      for (const wake of heldWaiters.get(gate) || []) wake();
      heldWaiters.delete(gate);
      return undefined;
    }
    case 'redirect':
      return send(res, 302, '', 'text/plain', { Location: `${base}/files/edited.docx` });
    case 'not-zip':
      return send(res, 200, 'ceci n\'est pas un document', DOCX_TYPE);
    case 'zip-without-document.docx':
      return send(res, 200, zip(docxEntries('x').filter((e) => e.name !== 'word/document.xml')), DOCX_TYPE);
    case 'many-entries.docx':
      return send(res, 200, cached('many', () => zip([...docxEntries('x'),
        ...Array.from({ length: 2001 - 3 }, (_, i) => ({ name: `word/media/e${i}.bin`, data: Buffer.from([i & 0xff]) }))])), DOCX_TYPE);
    case 'bomb.docx':
      return send(res, 200, cached('bomb', () => zip([...docxEntries('x'),
        { name: 'word/media/zeros.bin', deflate: true, data: Buffer.alloc(65 * 1024 * 1024) }])), DOCX_TYPE);
    default: {
      const m = /^(saved|converted)\/([0-9a-f-]{36})\.(docx|pdf)$/.exec(name);
      if (m) {
        try {
          return send(res, 200, readFileSync(join(dir, m[1], `${m[2]}.${m[3]}`)),
            m[3] === 'pdf' ? 'application/pdf' : DOCX_TYPE);
        } catch { /* fall through */ }
      }
      return send(res, 404, 'introuvable');
    }
  }
}

// --- server ----------------------------------------------------------------------------------------------

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, base || 'http://127.0.0.1');
    let path = url.pathname;
    let mode = '';
    let prefix = '';
    const scoped = /^\/s\/([^/]+)\/([^/]+)(\/.*)$/.exec(path);
    if (scoped) {
      [, mode, , path] = scoped;
      prefix = url.pathname.slice(0, url.pathname.length - path.length);
    }
    if (req.method === 'OPTIONS') return send(res, 204, '');
    const body = req.method === 'POST' ? await readBody(req) : Buffer.alloc(0);
    if (prefix) {
      recorded.push({ prefix, method: req.method, path, query: url.search, headers: req.headers, body: body.toString('utf8') });
      if (recorded.length > 2000) recorded.shift();
    }
    if (path === '/healthcheck') return send(res, 200, 'true');
    if (path === '/fake/requests') {
      const want = url.searchParams.get('prefix') || '';
      return sendJson(res, 200, recorded.filter((r) => r.prefix === want));
    }
    if (path === '/fake/held') {
      const gate = url.searchParams.get('gate') || '';
      if (!(held.get(gate) || []).length) {
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, scaled(10000));
          if (!heldWaiters.has(gate)) heldWaiters.set(gate, []);
          heldWaiters.get(gate).push(() => { clearTimeout(timer); resolve(); });
        });
      }
      return sendJson(res, 200, { held: (held.get(gate) || []).length });
    }
    if (path === '/fake/release' && req.method === 'POST') {
      const gate = url.searchParams.get('gate') || '';
      const waiting = held.get(gate) || [];
      held.delete(gate);
      for (const h of waiting) if (!h.res.destroyed) send(h.res, 200, docx(h.text), DOCX_TYPE);
      return sendJson(res, 200, { released: waiting.length });
    }
    if (path === '/web-apps/apps/api/documents/api.js') {
      return send(res, 200, editorScript(base + prefix), 'application/javascript; charset=utf-8');
    }
    if (path === '/editor/open' && req.method === 'POST') return editorOpen(req, res, JSON.parse(body.toString('utf8')));
    if (path === '/editor/save' && req.method === 'POST') return editorSave(req, res, JSON.parse(body.toString('utf8')));
    if (path === '/ConvertService.ashx' && req.method === 'POST') return convert(req, res, body, mode);
    if (path.startsWith('/files/')) return files(req, res, path.slice('/files/'.length), url.searchParams);
    return send(res, 404, 'introuvable');
  } catch (e) {
    if (!res.headersSent) send(res, 500, String(e.message || e));
    else res.destroy();
  }
});

server.listen(port, '127.0.0.1', () => {
  base = `http://127.0.0.1:${server.address().port}`;
  console.log(`docserver listening on ${base}`);
});
const stop = () => server.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
