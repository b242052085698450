// A loopback HTTPS stand-in for the account service: the contract the
// desktop relies on (sign-in, registration, codes, refresh with rotation,
// logout, profile, e-mail change and password reset with proofs, avatars,
// and the administration endpoints). The administration endpoints answer
// what they were asked, unless <dir>/admins.json (read for every request)
// lists the addresses that hold "internal.access": then they keep users and
// groups with versions, statuses and memberships, for administrators only.
// It makes a test CA and a server certificate with the openssl CLI in its
// directory, prints {"port": N} once it listens, appends every request to
// <dir>/requests.jsonl, and exits when standard input ends.
//
// <dir>/overrides.json (read for every request) holds rules that answer
// before the contract: {"id", "path", "method"?, "once"?, "hold"?, "delayMs"?,
// "cut"?, "apply"?, "response"?: {"status", "headers"?, "body"? |
// "bodyBase64"? | "bodySize"?}}.
// A rule without a response only delays the contract's answer; "cut": true
// closes the connection with no answer (after the contract took effect when
// "apply": true too), as a connection lost on the way back. "hold": N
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
const users = new Map(); // email -> {id, email, password, display_name, version, avatar, status}
const groups = new Map(); // id -> {id, display_name, grants, active, version, members: Set of user ids}
const created = new Map(); // idempotency key -> the group it created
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

function admins() {
  try {
    const list = JSON.parse(fs.readFileSync(path.join(dir, 'admins.json'), 'utf8'));
    return Array.isArray(list) ? list : null;
  } catch {
    return null;
  }
}

// The grants of the active groups a user belongs to, and "internal.access"
// for the listed administrators.
function grantsOf(user) {
  const all = new Set();
  if ((admins() ?? []).includes(user.email)) all.add('internal.access');
  for (const g of groups.values()) if (g.active && g.members.has(user.id)) for (const x of g.grants) all.add(x);
  return [...all].sort();
}

function accountOf(user) {
  return { id: user.id, email: user.email, display_name: user.display_name, version: user.version, grants: grantsOf(user) };
}

const assetOf = (user) => (user.avatar ? `av_${crypto.createHash('sha256').update(user.avatar.bytes).digest('hex')}` : null);

function adminUserOf(user) {
  return { id: user.id, email: user.email, display_name: user.display_name, status: user.status, version: user.version,
    grants: grantsOf(user), avatar_asset_id: assetOf(user),
    groups: [...groups.values()].filter((g) => g.members.has(user.id)).map((g) => ({ id: g.id, display_name: g.display_name })) };
}

function groupOf(g) {
  return { id: g.id, display_name: g.display_name, grants: g.grants, active: g.active, version: g.version, member_count: g.members.size };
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
        display_name: '', version: 1, avatar: null, status: 'active' };
      users.set(body.email, created);
      return json(200, { session: issue(body.email), account: accountOf(created), password_configured: body.password !== '' });
    }
    case 'POST /v1/auth/login': {
      const known = users.get(body.email);
      const byPassword = known && body.password !== '' && known.password === body.password;
      const byCode = known && body.password === '' && body.code === CODE;
      if (!byPassword && !byCode) return error(401, 'invalid_credentials');
      if (known.status === 'suspended') return error(403, 'account_suspended');
      return json(200, { session: issue(body.email), account: accountOf(known), password_configured: known.password !== '' });
    }
    case 'POST /v1/auth/refresh': {
      const entry = refresh.get(body.refresh_token);
      if (!entry) return error(401, 'refresh_rejected');
      if (users.get(entry.email)?.status === 'suspended') return error(403, 'account_not_eligible');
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
      proofs.set(proof, { kind: 'password_reset', email: body.email, id: users.get(body.email).id });
      return json(200, { proof, operation_id: 'op-reset', expires_at: 1900000000 });
    }
    case 'POST /v1/auth/email/complete':
    case 'POST /v1/auth/email/reconcile': {
      if (!user) return needUser();
      const flow = proofs.get(body.proof);
      if (!flow || flow.kind !== 'email_update') return error(400, 'invalid_proof');
      if (user.email === flow.email && !users.has(flow.new_email)) {
        users.delete(user.email);
        user.email = flow.new_email;
        users.set(user.email, user);
        for (const [key, email] of access) if (email === flow.email) access.set(key, user.email);
        for (const entry of refresh.values()) if (entry.email === flow.email) entry.email = user.email;
        flow.done = true;
      }
      return json(200, { email: flow.new_email, status: flow.done ? 'completed' : 'pending' });
    }
    case 'POST /v1/auth/password-reset/complete':
    case 'POST /v1/auth/password-reset/reconcile': {
      const flow = proofs.get(body.proof);
      if (!flow || flow.kind !== 'password_reset') return error(400, 'invalid_proof');
      const owner = [...users.values()].find((u) => u.id === flow.id);
      if (!owner) return error(400, 'invalid_proof');
      owner.password = body.password;
      flow.done = true;
      return json(200, { reset: true, status: 'completed' });
    }
    case 'POST /v1/auth/operation/status': {
      const flow = proofs.get(body.proof);
      if (!flow || flow.kind !== body.kind) return error(400, 'invalid_proof');
      if (flow.kind === 'email_update' && !user) return needUser();
      return json(200, { status: flow.done ? 'completed' : 'pending', kind: flow.kind });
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
    if (admins() && !grantsOf(user).includes('internal.access')) return error(403, 'forbidden');
    const owner = [...users.values()].find((u) => u.id === avatarOf[1]);
    if (!owner || !owner.avatar) return error(404, 'avatar_missing');
    const etag = `"av_${crypto.createHash('sha256').update(owner.avatar.bytes).digest('hex')}"`;
    return { status: 200, headers: { 'content-type': owner.avatar.type, etag }, body: owner.avatar.bytes };
  }
  if (url.pathname.startsWith('/v1/admin/')) {
    if (!user) return needUser();
    if (admins()) return administration(req, url, body, user);
    return json(200, { method: req.method, path: url.pathname, query: url.search,
      body: raw.length ? body : null, idempotency_key: req.headers['idempotency-key'] ?? null });
  }
  return error(404, 'not_found');
}

// The administration endpoints over the kept users and groups.
function administration(req, url, body, user) {
  if (!grantsOf(user).includes('internal.access')) return error(403, 'forbidden');
  const q = url.searchParams;
  const byId = (id) => [...users.values()].find((u) => u.id === id);
  const stale = (record) => body.expected_version !== record.version;
  const route = `${req.method} ${url.pathname.replace(/[0-9a-f-]{36}/g, ':id')}`;
  const ids = url.pathname.match(/[0-9a-f-]{36}/g) ?? [];
  switch (route) {
    case 'GET /v1/admin/users': {
      const words = (q.get('q') ?? '').toLowerCase();
      const list = [...users.values()]
        .filter((u) => !q.get('status') || u.status === q.get('status'))
        .filter((u) => !words || u.email.includes(words) || u.display_name.toLowerCase().includes(words))
        .filter((u) => !q.get('group_id') || groups.get(q.get('group_id'))?.members.has(u.id))
        .filter((u) => !q.get('exclude_group_id') || !groups.get(q.get('exclude_group_id'))?.members.has(u.id))
        .sort((a, b) => a.email.localeCompare(b.email));
      return json(200, { users: list.slice(0, Number(q.get('limit') ?? 50)).map(adminUserOf), next_cursor: null });
    }
    case 'GET /v1/admin/users/:id': {
      const found = byId(ids[0]);
      return found ? json(200, { user: adminUserOf(found) }) : error(404, 'user_not_found');
    }
    case 'PUT /v1/admin/users/:id/status': {
      const found = byId(ids[0]);
      if (!found) return error(404, 'user_not_found');
      if (stale(found)) return error(409, 'version_conflict');
      found.status = body.status;
      found.version += 1;
      if (found.status === 'suspended') for (const [key, email] of access) if (email === found.email) access.delete(key);
      return json(200, { user: adminUserOf(found) });
    }
    case 'GET /v1/admin/groups': {
      const words = (q.get('q') ?? '').toLowerCase();
      const list = [...groups.values()]
        .filter((g) => !words || g.display_name.toLowerCase().includes(words))
        .filter((g) => !q.get('user_id') || g.members.has(q.get('user_id')))
        .filter((g) => !q.get('exclude_user_id') || !g.members.has(q.get('exclude_user_id')))
        .sort((a, b) => a.display_name.localeCompare(b.display_name));
      return json(200, { groups: list.map(groupOf), next_cursor: null });
    }
    case 'POST /v1/admin/groups': {
      const key = req.headers['idempotency-key'];
      if (key && created.has(key)) return json(200, { group: groupOf(created.get(key)) });
      const group = { id: crypto.randomUUID(), display_name: body.display_name, grants: body.grants, active: true, version: 1, members: new Set() };
      groups.set(group.id, group);
      if (key) created.set(key, group);
      return json(200, { group: groupOf(group) });
    }
    case 'GET /v1/admin/groups/:id': {
      const group = groups.get(ids[0]);
      if (!group) return error(404, 'group_not_found');
      return json(200, { group: groupOf(group), members: [...group.members].map(byId).filter(Boolean).map(adminUserOf) });
    }
    case 'PATCH /v1/admin/groups/:id': {
      const group = groups.get(ids[0]);
      if (!group) return error(404, 'group_not_found');
      if (stale(group)) return error(409, 'version_conflict');
      if (typeof body.display_name === 'string') group.display_name = body.display_name;
      if (typeof body.active === 'boolean') group.active = body.active;
      group.version += 1;
      return json(200, { group: groupOf(group) });
    }
    case 'PUT /v1/admin/groups/:id/members/:id': {
      const group = groups.get(ids[0]);
      const member = byId(ids[1]);
      if (!group) return error(404, 'group_not_found');
      if (!member) return error(404, 'user_not_found');
      if (stale(group)) return error(409, 'version_conflict');
      if (body.present) group.members.add(member.id);
      else group.members.delete(member.id);
      group.version += 1;
      return json(200, { group: groupOf(group) });
    }
    default:
      return error(404, 'not_found');
  }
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
      if (rule.cut) {
        if (rule.apply) contract(req, url, body, raw);
        req.socket.destroy();
        return;
      }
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
