// A loopback authorization server and an MCP server that signs in with it,
// for tests of remote user MCP servers. The authorization server registers
// clients, grants codes with PKCE (S256 only), refreshes with rotation and
// revokes; every secret it hands out is remembered, so a test can look for
// them where they must not be. The MCP server speaks streamable HTTP and
// accepts only live access tokens; its one tool, "whoami", answers with the
// token it got.
//
// Imported, `startOAuthServers(after)` starts both (`after` takes clean-ups).
// Run as a program, it starts both, prints {"url": the MCP server's address}
// and answers one JSON command per line on standard input with one line:
//   {"browse": address}  the person's browser: opens it, follows the
//                        redirect to the loopback listener; {status, text}
//   {"expire": true}     refuses every access token issued so far; {}
//   {"state": true}      {grants, revoked, issued, calls}
// It ends when its standard input ends.
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

async function listen(after, handler) {
  const server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => handler(request, response, Buffer.concat(chunks).toString('utf8')));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  after(() => {
    server.close();
    server.closeAllConnections();
  });
  return `http://127.0.0.1:${server.address().port}`;
}

const json = (response, status, value, headers = {}) =>
  response.writeHead(status, { 'content-type': 'application/json', ...headers }).end(JSON.stringify(value));
const secret = (prefix) => `${prefix}-${randomBytes(18).toString('hex')}`;

// An authorization server: dynamic registration, the code grant with PKCE
// (S256 only), refresh with rotation, revocation. Every secret it hands out
// is remembered, so the test can look for them where they must not be.
async function authorizationServer(after, resource) {
  const as = { clients: new Map(), codes: new Map(), access: new Set(), refresh: new Set(), issued: [], grants: [],
    revoked: [] };
  as.base = await listen(after, (request, response, body) => {
    const url = new URL(request.url, as.base);
    if (url.pathname === '/.well-known/oauth-authorization-server') {
      return json(response, 200, {
        issuer: as.base, authorization_endpoint: `${as.base}/authorize`, token_endpoint: `${as.base}/token`,
        registration_endpoint: `${as.base}/register`, revocation_endpoint: `${as.base}/revoke`,
        code_challenge_methods_supported: ['S256'], response_types_supported: ['code'],
      });
    }
    if (url.pathname === '/register' && request.method === 'POST') {
      const asked = JSON.parse(body);
      if (!asked.redirect_uris.every((uri) => uri.startsWith('http://127.0.0.1:'))) return json(response, 400, {});
      const client = { client_id: randomUUID(), client_secret: secret('cs'), redirect_uris: asked.redirect_uris };
      as.clients.set(client.client_id, client);
      as.issued.push(client.client_secret);
      return json(response, 201, { client_id: client.client_id, client_secret: client.client_secret });
    }
    if (url.pathname === '/authorize') {
      const q = url.searchParams;
      const client = as.clients.get(q.get('client_id'));
      if (!client || !client.redirect_uris.includes(q.get('redirect_uri')) || q.get('code_challenge_method') !== 'S256' ||
          q.get('resource') !== resource || q.get('response_type') !== 'code') return json(response, 400, {});
      const target = new URL(q.get('redirect_uri'));
      target.searchParams.set('state', q.get('state'));
      if (as.deny) {
        target.searchParams.set('error', 'access_denied');
      } else {
        const code = secret('code');
        as.codes.set(code, { client: client.client_id, challenge: q.get('code_challenge'), redirect: q.get('redirect_uri') });
        target.searchParams.set('code', code);
      }
      return response.writeHead(302, { location: target.href }).end();
    }
    if (url.pathname === '/token' && request.method === 'POST') {
      const form = new URLSearchParams(body);
      const client = as.clients.get(form.get('client_id'));
      if (!client || form.get('client_secret') !== client.client_secret || form.get('resource') !== resource) {
        return json(response, 401, { error: 'invalid_client' });
      }
      const grant = form.get('grant_type');
      as.grants.push(grant);
      if (grant === 'authorization_code') {
        const code = as.codes.get(form.get('code'));
        as.codes.delete(form.get('code'));
        const verifier = form.get('code_verifier') ?? '';
        as.issued.push(verifier);
        if (!code || code.redirect !== form.get('redirect_uri') ||
            createHash('sha256').update(verifier).digest('base64url') !== code.challenge) {
          return json(response, 400, { error: 'invalid_grant' });
        }
      } else if (grant === 'refresh_token') {
        if (!as.refresh.delete(form.get('refresh_token'))) return json(response, 400, { error: 'invalid_grant' });
      } else {
        return json(response, 400, { error: 'unsupported_grant_type' });
      }
      const tokens = { access_token: secret('at'), refresh_token: secret('rt') };
      as.access.add(tokens.access_token);
      as.refresh.add(tokens.refresh_token);
      as.issued.push(tokens.access_token, tokens.refresh_token);
      return json(response, 200, { ...tokens, token_type: 'Bearer', expires_in: 3600 }, { 'cache-control': 'no-store' });
    }
    if (url.pathname === '/revoke' && request.method === 'POST') {
      const token = new URLSearchParams(body).get('token');
      as.revoked.push(token);
      as.access.delete(token);
      as.refresh.delete(token);
      return response.writeHead(200).end();
    }
    return response.writeHead(404).end();
  });
  return as;
}

// An MCP server over streamable HTTP that accepts only the authorization
// server's live access tokens; its one tool answers with the token it got.
async function mcpServer(after, as) {
  // `failCalls` tool calls (`failLists` tool lists) from now on fail with a server error.
  const server = { calls: [], failCalls: 0, failLists: 0 };
  server.base = await listen(after, (request, response, body) => {
    const url = new URL(request.url, server.base);
    if (url.pathname === '/.well-known/oauth-protected-resource/mcp') {
      return json(response, 200, { resource: `${server.base}/mcp`, authorization_servers: [as().base] });
    }
    if (url.pathname !== '/mcp' || request.method !== 'POST') return response.writeHead(404).end();
    const token = /^Bearer (.+)$/.exec(request.headers.authorization ?? '')?.[1];
    if (!token || !as().access.has(token)) {
      return json(response, 401, { error: 'invalid_token' }, {
        'www-authenticate': `Bearer resource_metadata="${server.base}/.well-known/oauth-protected-resource/mcp"`,
      });
    }
    const message = JSON.parse(body);
    if (!('id' in message)) return response.writeHead(202).end();
    const reply = (result) => ({ jsonrpc: '2.0', id: message.id, result });
    if (message.method === 'initialize') {
      return json(response, 200, reply({ protocolVersion: '2025-06-18', capabilities: { tools: {} },
        serverInfo: { name: 'remote', version: '1' } }), { 'mcp-session-id': 'session-1' });
    }
    if (request.headers['mcp-session-id'] !== 'session-1') return json(response, 400, {});
    if (message.method === 'tools/list') {
      if (server.failLists > 0) {
        server.failLists -= 1;
        return response.writeHead(500).end();
      }
      return json(response, 200, reply({ tools: [{ name: 'whoami', description: 'the caller',
        inputSchema: { type: 'object', properties: {} }, annotations: { readOnlyHint: true } }] }));
    }
    if (message.method === 'tools/call') {
      server.calls.push(token);
      if (server.failCalls > 0) {
        server.failCalls -= 1;
        return response.writeHead(500).end();
      }
      // Answered as an event stream, after a notification.
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.write(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/progress' })}\n\n`);
      return response.end(`event: message\ndata: ${JSON.stringify(reply({
        content: [{ type: 'text', text: `token:${token}` }] }))}\n\n`);
    }
    return json(response, 200, { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'unknown' } });
  });
  server.url = `${server.base}/mcp`;
  return server;
}

// The browser: opens the address and follows the redirects to the loopback
// listener; the page it ends on.
export async function browse(address) {
  const first = await fetch(address, { redirect: 'manual' });
  if (first.status !== 302) return { status: first.status, text: await first.text() };
  const landing = await fetch(first.headers.get('location'));
  return { status: landing.status, text: await landing.text() };
}

export async function startOAuthServers(after) {
  let as;
  const mcp = await mcpServer(after, () => as);
  as = await authorizationServer(after, mcp.url);
  return { as, mcp };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const cleanups = [];
  const { as, mcp } = await startOAuthServers((fn) => cleanups.push(fn));
  process.stdout.write(`${JSON.stringify({ url: mcp.url })}\n`);
  const lines = createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    const command = JSON.parse(line);
    let answer = {};
    if (command.browse) answer = await browse(command.browse).catch((error) => ({ status: 0, text: String(error) }));
    else if (command.expire) as.access.clear();
    else if (command.state) answer = { grants: as.grants, revoked: as.revoked, issued: as.issued, calls: mcp.calls };
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  });
  lines.on('close', () => {
    for (const fn of cleanups) fn();
  });
}
