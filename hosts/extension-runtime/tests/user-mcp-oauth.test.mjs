// A remote MCP server that signs in with OAuth, end to end: the runtime host,
// the build's real native host and worker, the session's Secret Service, and
// on loopback an authorization server and an MCP server of this test's own.
// The test plays the person's browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import {
  answerOwnerRequests, check, keyring, keyringEnv, ready, startHost, userMcpOwner as owner,
} from './host-driver.mjs';

const runtime = process.env.OSTREL_RUNTIME_DIR;

async function listen(t, handler) {
  const server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => handler(request, response, Buffer.concat(chunks).toString('utf8')));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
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
async function authorizationServer(t, resource) {
  const as = { clients: new Map(), codes: new Map(), access: new Set(), refresh: new Set(), issued: [], grants: [],
    revoked: [] };
  as.base = await listen(t, (request, response, body) => {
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
async function mcpServer(t, as) {
  const server = { calls: [] };
  server.base = await listen(t, (request, response, body) => {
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
      return json(response, 200, reply({ tools: [{ name: 'whoami', description: 'the caller',
        inputSchema: { type: 'object', properties: {} }, annotations: { readOnlyHint: true } }] }));
    }
    if (message.method === 'tools/call') {
      server.calls.push(token);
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
async function browse(address) {
  const first = await fetch(address, { redirect: 'manual' });
  assert.equal(first.status, 302);
  const landing = await fetch(first.headers.get('location'));
  return { status: landing.status, text: await landing.text() };
}

test('an OAuth server is signed in through the browser, its tokens used, refreshed and forgotten, and never shown',
  { skip: !keyring && 'needs the Secret Service (with_keyring.sh)' }, async (t) => {
    let as;
    const mcp = await mcpServer(t, () => as);
    as = await authorizationServer(t, mcp.url);
    const host = await startHost(t);
    await ready(host);
    const seen = answerOwnerRequests(t, host);
    const request = (operation, input) => host.request('agent-owner.user-mcp', owner(operation, input));
    const call = async (operation, input) => check(await request(operation, input)).result;
    const replies = [];
    const kept = async (operation, input) => {
      const result = await call(operation, input);
      replies.push(result);
      return result;
    };

    const operationId = randomUUID();
    const configured = await kept('configure', { operationId,
      definition: { name: '远程', transport: 'http', url: mcp.url, auth: 'oauth' } });
    assert.deepEqual([configured.auth, configured.url, configured.signedIn], ['oauth', mcp.url, false]);
    // Not signed in: an ordinary probe is refused by the native host.
    assert.equal((await request('probe', { operationId })).error.code, 'USER_MCP_AUTH_REQUIRED');

    // A refused sign-in, then a granted one.
    as.deny = true;
    let begun = await kept('probe', { operationId, authorization: 'begin' });
    let waiting = request('probe', { operationId, authorization: 'wait' });
    assert.equal((await browse(begun.authorizationUrl)).status, 200);
    assert.equal((await waiting).error.code, 'USER_MCP_AUTHORIZATION_DENIED');
    as.deny = false;

    begun = await kept('probe', { operationId, authorization: 'begin' });
    assert.ok(begun.authorizationUrl.startsWith(`${as.base}/authorize?`), begun.authorizationUrl);
    const asked = new URL(begun.authorizationUrl).searchParams;
    assert.equal(asked.get('code_challenge_method'), 'S256');
    assert.match(asked.get('redirect_uri'), /^http:\/\/127\.0\.0\.1:[0-9]+\/callback$/);
    waiting = kept('probe', { operationId, authorization: 'wait' });
    // A redirect that does not carry the sign-in's state is turned away and settles nothing.
    const forged = new URL(asked.get('redirect_uri'));
    forged.searchParams.set('code', 'forged');
    forged.searchParams.set('state', 'not-the-state');
    assert.equal((await fetch(forged)).status, 400);
    const landed = await browse(begun.authorizationUrl);
    assert.deepEqual([landed.status, landed.text.includes('登录完成')], [200, true]);
    const probed = await waiting;
    assert.deepEqual(probed.tools.map((tool) => [tool.name, tool.readOnly]), [['whoami', true]]);
    assert.equal(probed.launchDigest, null);
    // The second probe was interactive and carried the code, the handle minted at configure.
    const exchange = seen.inputs.at(-1);
    assert.equal(exchange.interactive, true);
    assert.equal(typeof exchange.execution.authorization.code, 'string');
    assert.match(exchange.credentialRef, /^[0-9a-f-]{36}$/);

    const { server } = await kept('commit', { operationId });
    assert.deepEqual([server.auth, server.signedIn, server.transport, server.tools.length], ['oauth', true, 'http', 1]);

    // The tool runs with the stored token; what it echoes comes back redacted.
    const whoami = async () => kept('call', { operationId: randomUUID(), connectorId: server.connectorId,
      tool: 'whoami', arguments: {} });
    let answered = await whoami();
    assert.deepEqual(answered.result?.content, [{ type: 'text', text: 'token:[redacted]' }], JSON.stringify(answered));
    assert.equal(mcp.calls.length, 1);
    assert.equal(seen.inputs.at(-1).interactive, false);

    // The access token is refused from now on: the worker refreshes it and the call goes through.
    const firstToken = mcp.calls[0];
    as.access.clear();
    answered = await whoami();
    assert.equal(answered.ok, true, JSON.stringify(answered));
    assert.deepEqual(as.grants, ['authorization_code', 'refresh_token']);
    assert.notEqual(mcp.calls[1], firstToken);
    // The refreshed state was saved: the next call needs no refresh.
    answered = await whoami();
    assert.equal(answered.ok, true);
    assert.deepEqual(as.grants, ['authorization_code', 'refresh_token']);
    assert.equal(mcp.calls[2], mcp.calls[1]);

    // No token, refresh token, client secret or verifier reached this host's
    // answers, its own file or anything it sent.
    const file = readFileSync(join(host.root, 'user-mcp-v1', 'servers.json'), 'utf8');
    const everything = JSON.stringify([replies, host.received]) + file;
    for (const value of as.issued) assert.equal(everything.includes(value), false, 'a secret leaked');
    const { credentialRef } = JSON.parse(file).servers[0];

    // Removing the server revokes its tokens and leaves no usable state under its handle.
    const live = [...as.refresh, mcp.calls[2]];
    assert.equal((await call('discard', { connectorId: server.connectorId })).discarded, true);
    assert.deepEqual(as.revoked, live);
    const after = await runNativeHost({ credentialRef, instanceId: '0'.repeat(64), dataRoot: host.root,
      interactive: false, execution: { operation: 'probe', definition: {
        transport: 'http', url: mcp.url, auth: 'oauth' } } });
    assert.deepEqual(after, { error: 'USER_MCP_AUTH_REQUIRED', ok: false, outcomeUnknown: false });
  });

function runNativeHost(input) {
  return new Promise((resolve) => {
    const child = spawn(join(runtime, 'ostrel-native-host'), ['--user-mcp-stdio'],
      { env: { PATH: '/usr/bin:/bin', ...keyringEnv }, stdio: ['pipe', 'pipe', 'ignore'] });
    const out = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.on('close', () => resolve(JSON.parse(Buffer.concat(out).toString('utf8'))));
    child.stdin.end(JSON.stringify(input));
  });
}

test('OAuth servers are refused unless they are HTTP servers at a safe address', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const request = (operation, input) => host.request('agent-owner.user-mcp', owner(operation, input));
  for (const [definition, code] of [
    [{ transport: 'http', url: 'https://mcp.example.com/mcp', auth: 'none' }, 'USER_MCP_CONFIGURATION_INVALID'],
    [{ transport: 'http', url: 'http://mcp.example.com/mcp', auth: 'oauth' }, 'USER_MCP_CONFIGURATION_INVALID'],
    [{ transport: 'http', url: 'https://me:pw@mcp.example.com/mcp', auth: 'oauth' }, 'USER_MCP_CONFIGURATION_INVALID'],
    [{ transport: 'http', url: 'file:///etc/passwd', auth: 'oauth' }, 'USER_MCP_CONFIGURATION_INVALID'],
    [{ transport: 'http', url: 'https://mcp.example.com/mcp', auth: 'oauth', clientId: 'a\nb' },
      'USER_MCP_CONFIGURATION_INVALID'],
    [{ transport: 'stdio', command: 'node', args: [], auth: 'oauth' }, 'USER_MCP_AUTH_REQUIRED'],
  ]) {
    const reply = await request('configure', { operationId: randomUUID(), definition: { name: 'x', ...definition } });
    assert.deepEqual(reply.error, { code }, JSON.stringify(definition));
  }
  // A sign-in step for a server that does not sign in, or one never begun.
  const operationId = randomUUID();
  check(await request('configure', { operationId,
    definition: { name: 'local', transport: 'stdio', command: 'node', args: [] } }));
  assert.deepEqual((await request('probe', { operationId, authorization: 'begin' })).error,
    { code: 'USER_MCP_PROTOCOL_ERROR' });
  const remote = randomUUID();
  const configured = check(await request('configure', { operationId: remote,
    definition: { name: 'remote', transport: 'http', url: 'https://mcp.example.com/mcp', auth: 'oauth', scope: 'read' } }));
  assert.deepEqual(configured.result.definition,
    { transport: 'http', url: 'https://mcp.example.com/mcp', auth: 'oauth', scope: 'read' });
  assert.deepEqual((await request('probe', { operationId: remote, authorization: 'wait' })).error,
    { code: 'USER_MCP_SIGN_IN_UNKNOWN' });
  assert.deepEqual((await request('commit', { operationId: remote })).error, { code: 'USER_MCP_NOT_PROBED' });
});
