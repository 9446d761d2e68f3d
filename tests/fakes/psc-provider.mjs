// A stand-in for the Pro Santé Connect identity provider (OpenID Connect), for the test suites.
// Usage: node psc-provider.mjs DIR PORT. Serves HTTPS on 127.0.0.1:PORT under a certificate for
// "localhost" and 127.0.0.1 whose authority it writes to DIR/ca.pem; DIR/ready appears once it listens.
//
// Realm "esante-wallet": the discovery document, the authorization endpoint (answers at once with a
// redirect to redirect_uri carrying a code and the state), the token endpoint and userinfo. Under the path
// prefix "/sans-decouverte" every endpoint is served the same but the discovery document answers 503, as
// for a provider whose discovery is down.
//
// The client identifier chooses how the token endpoint answers:
//   psc-refus          400 {"error": "invalid_grant", "error_description": "Code expiré"}
//   psc-autre-nonce    an ID token carrying another nonce
//   psc-autre-emetteur an ID token from another issuer
//   psc-expire-30      expires_in 30
//   psc-sans-duree     no expires_in
//   psc-userinfo-ko    userinfo answers 500 for its access token
//   anything else      expires_in 3600; userinfo gives the address "<client id>@test.mssante.fr"
// A code exchange is refused (401) when its redirect_uri differs from the authorization's or when no
// client secret is posted.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import crypto from 'node:crypto';
import jwt from 'jsonwebtoken';
import selfsigned from 'selfsigned';

const [dir, portText] = process.argv.slice(2);
if (!dir || !portText) {
  console.error('usage: psc-provider.mjs DIR PORT');
  process.exit(2);
}
fs.mkdirSync(dir, { recursive: true });

const days = (n) => new Date(Date.now() + n * 86400000);
const ca = await selfsigned.generate([{ name: 'commonName', value: 'Quillarion test identity authority' }], {
  keyType: 'ec',
  algorithm: 'sha256',
  notBeforeDate: days(-1),
  notAfterDate: days(30),
  extensions: [
    { name: 'basicConstraints', cA: true, critical: true },
    { name: 'keyUsage', keyCertSign: true, cRLSign: true, critical: true },
  ],
});
const leaf = await selfsigned.generate([{ name: 'commonName', value: 'localhost' }], {
  keyType: 'ec',
  algorithm: 'sha256',
  notBeforeDate: days(-1),
  notAfterDate: days(30),
  ca: { key: ca.private, cert: ca.cert },
  extensions: [
    { name: 'basicConstraints', cA: false },
    { name: 'keyUsage', digitalSignature: true, keyEncipherment: true },
    { name: 'extKeyUsage', serverAuth: true },
    { name: 'subjectAltName', altNames: [{ type: 2, value: 'localhost' }, { type: 7, ip: '127.0.0.1' }] },
  ],
});
fs.writeFileSync(path.join(dir, 'ca.pem'), ca.cert);

const realm = '/auth/realms/esante-wallet';
const noDiscovery = '/sans-decouverte';
const codes = new Map(); // code -> {clientId, nonce, redirectUri}
const userinfoFails = new Set(); // access tokens

function answer(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function tokenAnswer(res, base, form) {
  const code = codes.get(form.get('code'));
  if (!code) return answer(res, 400, { error: 'invalid_grant', error_description: 'Code inconnu' });
  codes.delete(form.get('code'));
  if (form.get('redirect_uri') !== code.redirectUri || !form.get('client_secret') || form.get('client_id') !== code.clientId)
    return answer(res, 401, { error: 'invalid_client' });
  const mode = code.clientId;
  if (mode === 'psc-refus') return answer(res, 400, { error: 'invalid_grant', error_description: 'Code expiré' });
  const access = `at-${crypto.randomBytes(8).toString('hex')}`;
  if (mode === 'psc-userinfo-ko') userinfoFails.add(access);
  const idToken = jwt.sign(
    {
      iss: mode === 'psc-autre-emetteur' ? 'https://ailleurs.example/auth/realms/esante-wallet' : base + realm,
      sub: 'ans-899700000001',
      aud: code.clientId,
      nonce: mode === 'psc-autre-nonce' ? 'un-autre-nonce' : code.nonce,
    },
    form.get('client_secret'),
    { algorithm: 'HS256', expiresIn: 300 },
  );
  const body = { access_token: access, refresh_token: `rt-${access}`, token_type: 'Bearer', id_token: idToken };
  if (mode === 'psc-expire-30') body.expires_in = 30;
  else if (mode !== 'psc-sans-duree') body.expires_in = 3600;
  return answer(res, 200, body);
}

const server = https.createServer({ key: leaf.private, cert: leaf.cert }, async (req, res) => {
  try {
    const url = new URL(req.url, `https://${req.headers.host}`);
    let p = url.pathname;
    let prefix = '';
    if (p.startsWith(noDiscovery + '/')) {
      prefix = noDiscovery;
      p = p.slice(noDiscovery.length);
    }
    const base = `https://${req.headers.host}${prefix}`;
    const text = await readBody(req);
    if (req.method === 'GET' && p === `${realm}/.well-known/wallet-openid-configuration`) {
      if (prefix) return answer(res, 503, { error: 'indisponible' });
      const endpoint = (name) => `${base}${realm}/protocol/openid-connect/${name}`;
      return answer(res, 200, {
        issuer: base + realm,
        authorization_endpoint: endpoint('auth'),
        token_endpoint: endpoint('token'),
        userinfo_endpoint: endpoint('userinfo'),
        end_session_endpoint: endpoint('logout'),
      });
    }
    if (req.method === 'GET' && p === `${realm}/protocol/openid-connect/auth`) {
      const q = url.searchParams;
      if (q.get('response_type') !== 'code' || !q.get('redirect_uri') || !q.get('client_id'))
        return answer(res, 400, { error: 'invalid_request' });
      const code = crypto.randomBytes(12).toString('hex');
      codes.set(code, { clientId: q.get('client_id'), nonce: q.get('nonce'), redirectUri: q.get('redirect_uri') });
      const back = new URL(q.get('redirect_uri'));
      back.searchParams.set('code', code);
      back.searchParams.set('state', q.get('state') || '');
      res.writeHead(302, { Location: back.toString() });
      return res.end();
    }
    if (req.method === 'POST' && p === `${realm}/protocol/openid-connect/token`) {
      const form = new URLSearchParams(text);
      if (form.get('grant_type') === 'authorization_code') return tokenAnswer(res, base, form);
      if (form.get('grant_type') === 'refresh_token' && form.get('refresh_token'))
        return answer(res, 200, { access_token: `at-${crypto.randomBytes(8).toString('hex')}`, expires_in: 3600 });
      return answer(res, 400, { error: 'unsupported_grant_type' });
    }
    if (req.method === 'GET' && p === `${realm}/protocol/openid-connect/userinfo`) {
      const auth = req.headers.authorization || '';
      const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
      if (!token || userinfoFails.has(token)) return answer(res, 500, { error: 'server_error' });
      return answer(res, 200, { email: 'lea.martin@test.mssante.fr', preferred_username: 'lea.martin', sub: 'ans-899700000001' });
    }
    answer(res, 404, { error: 'not found' });
  } catch (e) {
    answer(res, 500, { error: String(e) });
  }
});

server.listen(Number(portText), '127.0.0.1', () => fs.writeFileSync(path.join(dir, 'ready'), ''));
