// The test mail relay: smtp-server on loopback, one listener per way of connecting, and what it received
// written for the tests to read.
//
//   node tests/fakes/smtp-relay.mjs DIR PLAIN_PORT STARTTLS_PORT TLS_PORT OTHER_NAME_PORT
//
// DIR/ca.pem          the test authority; the relay's certificates are signed by it, and only the testing
//                     mode trusts it (MAIL_EXTRA_CA_FILE)
// DIR/received/R.json each message accepted for recipient R: envelope, login, the raw text and mailparser's
//                     reading of it (recipients whose local part begins with "discard" are not kept); the
//                     last one for R
// DIR/received/R.jsonl every message kept for R, one per line in the order received
// DIR/connections.log one line per connection accepted: "PORT"
// DIR/ready           written once every listener is up
//
// Listeners: PLAIN_PORT offers no STARTTLS; STARTTLS_PORT requires it before AUTH; TLS_PORT is TLS from
// the first byte; OTHER_NAME_PORT is TLS with a certificate for another host name (chain trusted).
// Logins: PLAIN and LOGIN accept relay-user / relay-password, also as relay-user@exemple.fr (the settings
// page takes an address as user name); XOAUTH2 accepts the token "good-token" for any
// user and answers any other with a 334 error challenge, then 535 once the client answers it.
// Recipients whose local part begins with "refuse" are refused with 550.
import fs from 'node:fs';
import path from 'node:path';
import { SMTPServer } from 'smtp-server';
import { SMTPConnection } from 'smtp-server/lib/smtp-connection.js';
import { simpleParser } from 'mailparser';
import selfsigned from 'selfsigned';

const [dir, plainPort, starttlsPort, tlsPort, otherNamePort] = process.argv.slice(2);
if (!dir || !plainPort || !starttlsPort || !tlsPort || !otherNamePort) {
  console.error('usage: smtp-relay.mjs DIR PLAIN_PORT STARTTLS_PORT TLS_PORT OTHER_NAME_PORT');
  process.exit(2);
}
const receivedDir = path.join(dir, 'received');
fs.mkdirSync(receivedDir, { recursive: true });

const days = (n) => new Date(Date.now() + n * 86400000);
const ca = await selfsigned.generate([{ name: 'commonName', value: 'Quillarion test mail authority' }], {
  keyType: 'ec',
  algorithm: 'sha256',
  notBeforeDate: days(-1),
  notAfterDate: days(30),
  extensions: [
    { name: 'basicConstraints', cA: true, critical: true },
    { name: 'keyUsage', keyCertSign: true, cRLSign: true, critical: true },
  ],
});
const leaf = (names, ips) =>
  selfsigned.generate([{ name: 'commonName', value: names[0] }], {
    keyType: 'ec',
    algorithm: 'sha256',
    notBeforeDate: days(-1),
    notAfterDate: days(30),
    ca: { key: ca.private, cert: ca.cert },
    extensions: [
      { name: 'basicConstraints', cA: false },
      { name: 'keyUsage', digitalSignature: true, keyEncipherment: true },
      { name: 'extKeyUsage', serverAuth: true },
      {
        name: 'subjectAltName',
        altNames: [...names.map((value) => ({ type: 2, value })), ...ips.map((ip) => ({ type: 7, ip }))],
      },
    ],
  });
const local = await leaf(['localhost'], ['127.0.0.1']);
const other = await leaf(['autre-relais.example'], []);
fs.writeFileSync(path.join(dir, 'ca.pem'), ca.cert);

// smtp-server holds every greeting back 100 ms to catch clients that talk first; ours never do, and the
// pause would be most of what the mail benchmark measures. No connection limit is set, so its check goes.
SMTPConnection.prototype.init = function init() {
  this._setListeners(() => this.connectionReady());
};

const safeName = (address) => address.toLowerCase().replace(/[^a-z0-9@._+-]/g, '_');

async function onData(stream, session, callback) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  const recipients = session.envelope.rcptTo.map((r) => r.address);
  const kept = recipients.filter((r) => !r.toLowerCase().startsWith('discard'));
  if (kept.length === 0) return callback();
  const raw = Buffer.concat(chunks);
  try {
    const parsed = await simpleParser(raw, { skipImageLinks: true });
    const record = {
      envelope: { from: session.envelope.mailFrom && session.envelope.mailFrom.address, to: recipients },
      user: session.user || null,
      secure: Boolean(session.secure),
      raw: raw.toString('utf8'),
      subject: parsed.subject ?? null,
      from: parsed.from ? parsed.from.value : [],
      to: parsed.to ? parsed.to.value : [],
      date: parsed.date ? parsed.date.toISOString() : null,
      messageId: parsed.messageId ?? null,
      headerLines: parsed.headerLines.map((h) => h.line),
      text: parsed.text ?? null,
      html: parsed.html === false ? null : parsed.html,
      attachments: parsed.attachments.map((a) => ({
        filename: a.filename ?? null,
        contentType: a.contentType,
        contentDisposition: a.contentDisposition,
        size: a.size,
        sha256: a.checksum,
        content: a.content.toString('base64'),
      })),
    };
    for (const r of kept) {
      fs.writeFileSync(path.join(receivedDir, safeName(r) + '.json'), JSON.stringify(record));
      fs.appendFileSync(path.join(receivedDir, safeName(r) + '.jsonl'), JSON.stringify(record) + '\n');
    }
    callback();
  } catch (err) {
    callback(err);
  }
}

function onAuth(auth, session, callback) {
  if (auth.method === 'XOAUTH2') {
    if (auth.accessToken === 'good-token') return callback(null, { user: auth.username });
    // No user: the server sends the data as a 334 challenge, then 535 after the client's empty line.
    return callback(null, { data: { status: '401', schemes: 'bearer', scope: 'mssante' } });
  }
  const knownUser = auth.username === 'relay-user' || auth.username === 'relay-user@exemple.fr';
  if (knownUser && auth.password === 'relay-password') return callback(null, { user: auth.username });
  const err = new Error('5.7.8 Identifiants refusés');
  err.responseCode = 535;
  return callback(err);
}

function onRcptTo(address, session, callback) {
  if (address.address.toLowerCase().startsWith('refuse')) {
    const err = new Error('5.1.1 Destinataire inconnu');
    err.responseCode = 550;
    return callback(err);
  }
  callback();
}

function onConnect(session, callback) {
  fs.appendFileSync(path.join(dir, 'connections.log'), `${session.localPort}\n`);
  callback();
}

const common = {
  logger: false,
  banner: 'relais de test',
  // A reverse lookup of 127.0.0.1 costs a tenth of a second per connection here, for nothing.
  disableReverseLookup: true,
  size: 50 * 1024 * 1024,
  authMethods: ['PLAIN', 'LOGIN', 'XOAUTH2'],
  onAuth,
  onRcptTo,
  onData,
  onConnect,
};

const servers = [
  [plainPort, new SMTPServer({ ...common, disabledCommands: ['STARTTLS'], allowInsecureAuth: true })],
  [starttlsPort, new SMTPServer({ ...common, key: local.private, cert: local.cert })],
  [tlsPort, new SMTPServer({ ...common, secure: true, key: local.private, cert: local.cert })],
  [otherNamePort, new SMTPServer({ ...common, secure: true, key: other.private, cert: other.cert })],
];
await Promise.all(
  servers.map(
    ([port, server]) =>
      new Promise((resolve, reject) => {
        server.on('error', (err) => console.error(`relay ${port}: ${err.message}`));
        server.listen(Number(port), '127.0.0.1', resolve).once('error', reject);
      }),
  ),
);
fs.writeFileSync(path.join(dir, 'ready'), 'ok\n');

const stop = () => Promise.all(servers.map(([, s]) => new Promise((r) => s.close(r)))).then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
