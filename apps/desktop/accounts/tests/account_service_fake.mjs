// A loopback HTTPS stand-in for the account service: the contract the
// desktop relies on (sign-in, registration, codes, refresh with rotation,
// logout, profile, e-mail change and password reset with proofs, avatars,
// and the administration endpoints, which answer what they were asked).
// It makes a test CA and a server certificate with the openssl CLI in its
// directory, prints {"port": N} once it listens, appends every request to
// <dir>/requests.jsonl, and exits when standard input ends.
//
// <dir>/overrides.json (read for every request) holds rules that answer
// before the contract: {"id", "path", "method"?, "once"?, "hold"?, "delayMs"?,
// "response"?: {"status", "headers"?, "body"? | "bodyBase64"? | "bodySize"?}}.
// A rule without a response only delays the contract's answer. "hold": N
// keeps the request (already recorded) unanswered until <dir>/release-N
// exists, so a test acts while it is in flight without guessing a time.
//
// usage: node account_service_fake.mjs <dir> <host>...
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const dir = process.argv[2];
const hosts = process.argv.slice(3);
fs.mkdirSync(dir, { recursive: true });

function makeCertificates() {
  const file = (name) => path.join(dir, name);
  const quiet = { stdio: ['ignore', 'ignore', 'pipe'] };
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', file('ca.key'),
    '-out', file('ca.pem'), '-days', '2', '-subj', '/CN=Ostrel Account Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign'], quiet);
  execFileSync('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', file('server.key'),
    '-out', file('server.csr'), '-subj', '/CN=localhost'], quiet);
  const names = ['DNS:localhost', 'IP:127.0.0.1', ...hosts.map((h) => `DNS:${h}`)];
  fs.writeFileSync(file('server.ext'), `subjectAltName=${names.join(',')}\nextendedKeyUsage=serverAuth\n`);
  execFileSync('openssl', ['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'),
    '-CAkey', file('ca.key'), '-CAcreateserial', '-out', file('server.pem'), '-days', '2',
    '-extfile', file('server.ext')], quiet);
  return { key: fs.readFileSync(file('server.key')), cert: fs.readFileSync(file('server.pem')) };
}

const CODE = '123456';
const token = (prefix) => prefix + crypto.randomBytes(32).toString('base64url');
const users = new Map(); // email -> {id, email, password, display_name, version, avatar}
const access = new Map(); // access token -> email
const refresh = new Map(); // refresh token -> {email, access}
const proofs = new Map(); // proof -> {kind, email, new_email}
const used = new Set(); // ids of spent "once" rules

function overrides() {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'overrides.json'), 'utf8'));
  } catch {
    return [];
  }
}

function issue(email) {
  const pair = { access_token: token('oat_'), refresh_token: token('ort_') };
  access.set(pair.access_token, email);
  refresh.set(pair.refresh_token, { email, access: pair.access_token });
  return pair;
}

function accountOf(user) {
  return { id: user.id, email: user.email, display_name: user.display_name, version: user.version };
}

const json = (status, value, headers = {}) => ({ status, headers: { 'content-type': 'application/json', ...headers }, body: Buffer.from(JSON.stringify(value)) });
const error = (status, code) => json(status, { error: code });

function bearer(req) {
  const value = req.headers.authorization ?? '';
  return value.startsWith('Bearer ') ? value.slice(7) : '';
}

function contract(req, url, body, raw) {
  const route = `${req.method} ${url.pathname}`;
  const who = access.get(bearer(req));
  const user = who ? users.get(who) : undefined;
  const needUser = () => (user ? null : error(401, 'token_expired'));
  switch (route) {
    case 'POST /v1/auth/register': {
      if (users.has(body.email)) return error(409, 'account_exists');
      if (body.code !== CODE) return error(400, 'invalid_code');
      const created = { id: crypto.randomUUID(), email: body.email, password: body.password,
        display_name: '', version: 1, avatar: null };
      users.set(body.email, created);
      return json(200, { session: issue(body.email), account: accountOf(created), password_configured: body.password !== '' });
    }
    case 'POST /v1/auth/login': {
      const known = users.get(body.email);
      const byPassword = known && body.password !== '' && known.password === body.password;
      const byCode = known && body.password === '' && body.code === CODE;
      if (!byPassword && !byCode) return error(401, 'invalid_credentials');
      return json(200, { session: issue(body.email), account: accountOf(known), password_configured: known.password !== '' });
    }
    case 'POST /v1/auth/refresh': {
      const entry = refresh.get(body.refresh_token);
      if (!entry) return error(401, 'refresh_rejected');
      refresh.delete(body.refresh_token);
      access.delete(entry.access);
      return json(200, issue(entry.email));
    }
    case 'POST /v1/auth/logout': {
      if (!who) return error(401, 'token_expired');
      for (const [key, entry] of refresh) if (entry.access === bearer(req)) refresh.delete(key);
      access.delete(bearer(req));
      return json(200, { ok: true });
    }
    case 'POST /v1/auth/code':
      return json(200, { sent: true, purpose: body.purpose });
    case 'POST /v1/auth/self':
      return needUser() ?? json(200, { account: accountOf(user) });
    case 'POST /v1/auth/password': {
      if (!user) return needUser();
      if (user.password !== body.old_password) return error(403, 'invalid_password');
      user.password = body.password;
      return json(200, { changed: true });
    }
    case 'POST /v1/auth/email/code':
      return needUser() ?? json(200, { sent: true, new_target: body.new_target });
    case 'POST /v1/auth/email/verify': {
      if (!user) return needUser();
      if (body.old_code !== CODE || body.new_code !== CODE) return error(400, 'invalid_code');
      const proof = token('opf_');
      proofs.set(proof, { kind: 'email_update', email: user.email, new_email: body.new_email });
      return json(200, { proof, operation_id: 'op-email', expires_at: 1900000000 });
    }
    case 'POST /v1/auth/password-reset/verify': {
      if (!users.has(body.email) || body.code !== CODE) return error(400, 'invalid_code');
      const proof = token('opf_');
      proofs.set(proof, { kind: 'password_reset', email: body.email });
      return json(200, { proof, operation_id: 'op-reset', expires_at: 1900000000 });
    }
    case 'POST /v1/auth/email/complete':
    case 'POST /v1/auth/email/reconcile': {
      if (!user) return needUser();
      const flow = proofs.get(body.proof);
      if (!flow || flow.kind !== 'email_update') return error(400, 'invalid_proof');
      return json(200, { email: flow.new_email, done: url.pathname.endsWith('complete') });
    }
    case 'POST /v1/auth/password-reset/complete':
    case 'POST /v1/auth/password-reset/reconcile': {
      const flow = proofs.get(body.proof);
      if (!flow || flow.kind !== 'password_reset') return error(400, 'invalid_proof');
      users.get(flow.email).password = body.password;
      return json(200, { reset: true });
    }
    case 'POST /v1/auth/operation/status': {
      const flow = proofs.get(body.proof);
      if (!flow || flow.kind !== body.kind) return error(400, 'invalid_proof');
      if (flow.kind === 'email_update' && !user) return needUser();
      return json(200, { status: 'completed', kind: flow.kind });
    }
    case 'GET /v1/me':
      return needUser() ?? json(200, accountOf(user));
    case 'PATCH /v1/me/profile': {
      if (!user) return needUser();
      if (body.expected_version !== user.version) return error(409, 'version_conflict');
      user.display_name = body.display_name;
      user.version += 1;
      return json(200, accountOf(user));
    }
    case 'GET /v1/me/avatar': {
      if (!user) return needUser();
      if (!user.avatar) return error(404, 'avatar_missing');
      return { status: 200, headers: { 'content-type': user.avatar.type }, body: user.avatar.bytes };
    }
    case 'PUT /v1/me/avatar': {
      if (!user) return needUser();
      if (Number(url.searchParams.get('expected_version')) !== user.version) return error(409, 'version_conflict');
      user.avatar = { type: req.headers['content-type'], bytes: raw };
      user.version += 1;
      return json(200, { version: user.version, bytes: raw.length });
    }
    default:
      break;
  }
  const avatarOf = url.pathname.match(/^\/v1\/admin\/users\/([^/]+)\/avatar$/);
  if (req.method === 'GET' && avatarOf) {
    if (!user) return needUser();
    const owner = [...users.values()].find((u) => u.id === avatarOf[1]);
    if (!owner || !owner.avatar) return error(404, 'avatar_missing');
    const etag = `"av_${crypto.createHash('sha256').update(owner.avatar.bytes).digest('hex')}"`;
    return { status: 200, headers: { 'content-type': owner.avatar.type, etag }, body: owner.avatar.bytes };
  }
  if (url.pathname.startsWith('/v1/admin/')) {
    if (!user) return needUser();
    return json(200, { method: req.method, path: url.pathname, query: url.search,
      body: raw.length ? body : null, idempotency_key: req.headers['idempotency-key'] ?? null });
  }
  return error(404, 'not_found');
}

function fromRule(response) {
  let body = Buffer.alloc(0);
  if (response.body !== undefined) body = Buffer.from(response.body);
  if (response.bodyBase64 !== undefined) body = Buffer.from(response.bodyBase64, 'base64');
  if (response.bodySize !== undefined) body = Buffer.alloc(response.bodySize, 0x20);
  return { status: response.status, headers: response.headers ?? {}, body };
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function released(name) {
  while (!fs.existsSync(path.join(dir, `release-${name}`))) await sleep(5);
}

const server = https.createServer(makeCertificates(), (req, res) => {
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', async () => {
    const raw = Buffer.concat(parts);
    const url = new URL(req.url, 'https://fake.invalid');
    fs.appendFileSync(path.join(dir, 'requests.jsonl'), `${JSON.stringify({
      method: req.method, url: req.url, rawHeaders: req.rawHeaders, body: raw.toString('base64') })}\n`);
    let body = {};
    try { body = raw.length ? JSON.parse(raw.toString('utf8')) : {}; } catch { body = {}; }
    let answer = null;
    for (const rule of overrides()) {
      if (rule.path !== url.pathname || (rule.method && rule.method !== req.method)) continue;
      if (rule.once && used.has(rule.id)) continue;
      if (rule.once) used.add(rule.id);
      if (rule.hold) await released(rule.hold);
      if (rule.delayMs) await sleep(rule.delayMs);
      if (rule.response) answer = fromRule(rule.response);
      break;
    }
    if (!answer) answer = contract(req, url, body, raw);
    const headers = { ...answer.headers };
    if (!Object.keys(headers).some((h) => h.toLowerCase() === 'transfer-encoding')) headers['content-length'] = answer.body.length;
    res.writeHead(answer.status, headers);
    res.end(answer.body);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
