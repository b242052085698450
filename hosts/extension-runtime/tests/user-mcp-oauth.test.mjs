// A remote MCP server that signs in with OAuth, end to end: the runtime host,
// the build's real native host and worker, the session's Secret Service, and
// on loopback an authorization server and an MCP server of this test's own.
// The test plays the person's browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { browse, startOAuthServers } from '../../user-mcp/tests/oauth-servers.mjs';
import {
  answerOwnerRequests, check, keyring, keyringEnv, ready, startHost, userMcpOwner as owner,
} from './host-driver.mjs';

const runtime = process.env.OSTREL_RUNTIME_DIR;

test('an OAuth server is signed in through the browser, its tokens used, refreshed and forgotten, and never shown',
  { skip: !keyring && 'needs the Secret Service (with_keyring.sh)' }, async (t) => {
    const { as, mcp } = await startOAuthServers((fn) => t.after(fn));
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

    // A sign-in stopped while it waits for the browser: its listener goes with it.
    const stopped = randomUUID();
    await call('configure', { operationId: stopped,
      definition: { name: '停下', transport: 'http', url: mcp.url, auth: 'oauth' } });
    const abandoned = await call('probe', { operationId: stopped, authorization: 'begin' });
    const stopping = request('probe', { operationId: stopped, authorization: 'wait' });
    await call('cancel', { operationId: stopped });
    assert.equal((await stopping).error.code, 'USER_MCP_CANCELLED');
    await assert.rejects(fetch(new URL(abandoned.authorizationUrl).searchParams.get('redirect_uri')));
    await call('discard', { operationId: stopped });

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

    // Refused again, refreshed, and then the call itself fails: the renewed
    // tokens are kept all the same, so the next call needs no new sign-in.
    as.access.clear();
    mcp.failCalls = 1;
    assert.deepEqual(await whoami(), { connectorId: server.connectorId, tool: 'whoami', ok: false,
      error: 'USER_MCP_CONNECTION_FAILED' });
    answered = await whoami();
    assert.equal(answered.ok, true, JSON.stringify(answered));
    assert.deepEqual(as.grants, ['authorization_code', 'refresh_token', 'refresh_token']);
    assert.equal(mcp.calls.at(-1), mcp.calls.at(-2));

    // Signing the saved server in again lets go of the tokens it had.
    const held = [...as.refresh, mcp.calls.at(-1)];
    const again = randomUUID();
    const reBegun = await kept('probe', { operationId: again, connectorId: server.connectorId, authorization: 'begin' });
    assert.deepEqual(as.revoked, held);
    const reWaiting = kept('probe', { operationId: again, connectorId: server.connectorId, authorization: 'wait' });
    assert.equal((await browse(reBegun.authorizationUrl)).status, 200);
    assert.equal((await reWaiting).tools.length, 1);
    assert.equal((await whoami()).ok, true);
    assert.equal((await call('info', {})).servers[0].signedIn, true);

    // No token, refresh token, client secret or verifier reached this host's
    // answers, its own file or anything it sent.
    const file = readFileSync(join(host.root, 'user-mcp-v1', 'servers.json'), 'utf8');
    const everything = JSON.stringify([replies, host.received]) + file;
    for (const value of as.issued) assert.equal(everything.includes(value), false, 'a secret leaked');
    const { credentialRef } = JSON.parse(file).servers[0];

    // Removing the server revokes its tokens and leaves nothing under its handle.
    const live = [...as.refresh, mcp.calls.at(-1)];
    assert.equal(keychainHolds(credentialRef), true);
    assert.equal((await call('discard', { connectorId: server.connectorId })).discarded, true);
    assert.deepEqual(as.revoked.slice(-2), live);
    assert.equal(keychainHolds(credentialRef), false, 'the removed server left an item in the keychain');
    const after = await runNativeHost({ credentialRef, instanceId: '0'.repeat(64), dataRoot: host.root,
      interactive: false, execution: { operation: 'probe', definition: {
        transport: 'http', url: mcp.url, auth: 'oauth' } } });
    assert.deepEqual(after, { error: 'USER_MCP_AUTH_REQUIRED', ok: false, outcomeUnknown: false });
  });

test('a sign-in that can no longer complete leaves no usable verifier, and one whose first probe fails keeps its tokens',
  { skip: !keyring && 'needs the Secret Service (with_keyring.sh)' }, async (t) => {
    const { as, mcp } = await startOAuthServers((fn) => t.after(fn));
    const dataDir = mkdtempSync(join(tmpdir(), 'vesko-host-'));
    t.after(() => rmSync(dataDir, { recursive: true, force: true }));
    const definition = (name) => ({ name, transport: 'http', url: mcp.url, auth: 'oauth' });
    const open = async () => {
      const host = await startHost(t, { dataDir });
      await ready(host);
      const seen = answerOwnerRequests(t, host);
      const call = async (operation, input) =>
        check(await host.request('agent-owner.user-mcp', owner(operation, input))).result;
      const request = (operation, input) => host.request('agent-owner.user-mcp', owner(operation, input));
      // A first step: the handle it wrote under, and where the browser would
      // be sent back with a live code, read without following it.
      const begin = async (operationId) => {
        await call('configure', { operationId, definition: definition(operationId.slice(0, 8)) });
        const { authorizationUrl } = await call('probe', { operationId, authorization: 'begin' });
        const { credentialRef } = seen.inputs.at(-1);
        const sent = await fetch(authorizationUrl, { redirect: 'manual' });
        assert.equal(sent.status, 302);
        return { credentialRef, back: new URL(sent.headers.get('location')) };
      };
      return { host, seen, call, request, begin };
    };
    // The verifier's last use: the code exchanged under the handle, as a
    // run that still held the pending state would.
    const exchange = ({ credentialRef, back }) => runNativeHost({ credentialRef, instanceId: '0'.repeat(64),
      dataRoot: dataDir, interactive: true, execution: { operation: 'probe', definition: definition('x'),
        authorization: { redirectUri: `${back.origin}${back.pathname}`, state: back.searchParams.get('state'),
          code: back.searchParams.get('code') } } });
    const swept = async () => {
      const bound = Date.now() + 90_000;
      const left = () => JSON.parse(readFileSync(join(dataDir, 'user-mcp-v1', 'sign-ins.json'), 'utf8')).signIns;
      while (left().length > 0) {
        assert.ok(Date.now() < bound, 'the sweep never ended');
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    };

    // Cut off by a restart: the next start sweeps it.
    const first = await open();
    const cut = await first.begin(randomUUID());
    assert.equal(keychainHolds(cut.credentialRef), true);
    first.host.child.kill('SIGKILL');
    await first.host.exited;
    const second = await open();
    await swept();
    // Cancelled while nobody waits for the browser.
    const cancelledId = randomUUID();
    const cancelled = await second.begin(cancelledId);
    assert.equal(keychainHolds(cancelled.credentialRef), true);
    await second.call('cancel', { operationId: cancelledId });
    await swept();
    // Never signed in, so nothing is left to keep: the item itself is gone.
    for (const left of [cut, cancelled]) assert.equal(keychainHolds(left.credentialRef), false);
    for (const left of [cut, cancelled]) {
      assert.deepEqual(await exchange(left), { error: 'USER_MCP_AUTHORIZATION_INVALID', ok: false,
        outcomeUnknown: false });
    }
    assert.deepEqual(as.grants, []);

    // The code exchanged and then the first probe refused: once (tried again
    // and answered) or twice (the failure answered; the next plain probe
    // needs no sign-in), and the server saved as signed in.
    for (const [failures, code] of [[1, null], [2, 'USER_MCP_CONNECTION_FAILED']]) {
      const operationId = randomUUID();
      await second.call('configure', { operationId, definition: definition(`fails-${failures}`) });
      const { authorizationUrl } = await second.call('probe', { operationId, authorization: 'begin' });
      const waiting = second.request('probe', { operationId, authorization: 'wait' });
      const grants = as.grants.length;
      mcp.failLists = failures;
      assert.equal((await browse(authorizationUrl)).status, 200);
      const waited = await waiting;
      if (code) {
        assert.equal(waited.error.code, code);
        const probed = check(await second.request('probe', { operationId })).result;
        assert.deepEqual(probed.tools.map((tool) => tool.name), ['whoami']);
      } else {
        assert.deepEqual(check(waited).result.tools.map((tool) => tool.name), ['whoami']);
      }
      assert.deepEqual(as.grants.slice(grants), ['authorization_code'], `${failures}`);
      assert.equal(mcp.failLists, 0);
      const { server } = await second.call('commit', { operationId });
      assert.equal(server.signedIn, true);
      await swept();
    }
  });

test('a pending verifier is exchanged only while it is fresh', { skip: !keyring && 'needs the Secret Service (with_keyring.sh)' },
  async (t) => {
    const { as, mcp } = await startOAuthServers((fn) => t.after(fn));
    const dataRoot = mkdtempSync(join(tmpdir(), 'vesko-host-'));
    t.after(() => rmSync(dataRoot, { recursive: true, force: true }));
    const redirectUri = 'http://127.0.0.1:9/callback';
    for (const [lifetimeMs, fresh] of [[60_000, true], [-1, false]]) {
      // What a first step would have kept, with a code the authorization server granted for its verifier.
      const client = await (await fetch(`${as.base}/register`, { method: 'POST',
        body: JSON.stringify({ redirect_uris: [redirectUri] }) })).json();
      const verifier = randomBytes(32).toString('base64url');
      const state = randomBytes(16).toString('base64url');
      const authorize = new URL(`${as.base}/authorize`);
      for (const [key, value] of Object.entries({ response_type: 'code', client_id: client.client_id,
        redirect_uri: redirectUri, code_challenge: createHash('sha256').update(verifier).digest('base64url'),
        code_challenge_method: 'S256', state, resource: mcp.url })) authorize.searchParams.set(key, value);
      const code = new URL((await fetch(authorize, { redirect: 'manual' })).headers.get('location'))
        .searchParams.get('code');
      const credentialRef = randomUUID();
      storeState(credentialRef, { client, resource: mcp.url, issuer: as.base, tokenEndpoint: `${as.base}/token`,
        revocationEndpoint: null, pending: { verifier, state, redirectUri, expiresAt: Date.now() + lifetimeMs } });
      const grants = as.grants.length;
      const answer = await runNativeHost({ credentialRef, instanceId: '0'.repeat(64), dataRoot, interactive: true,
        execution: { operation: 'probe', definition: { transport: 'http', url: mcp.url, auth: 'oauth' },
          authorization: { redirectUri, state, code } } });
      if (fresh) {
        assert.deepEqual([answer.ok, answer.result.tools.map((tool) => tool.name)], [true, ['whoami']]);
        assert.deepEqual(as.grants.slice(grants), ['authorization_code']);
      } else {
        assert.deepEqual(answer, { error: 'USER_MCP_SIGN_IN_EXPIRED', ok: false, outcomeUnknown: false });
        assert.deepEqual(as.grants.slice(grants), []);
      }
    }
  });

function storeState(handle, state) {
  const out = spawnSync(join(runtime, 'ostrel-native-host'), ['--credential-stdio'], {
    input: JSON.stringify({ operation: 'store', handle, secret: JSON.stringify(state) }),
    env: { PATH: '/usr/bin:/bin', ...keyringEnv },
  });
  assert.deepEqual(JSON.parse(out.stdout.toString()), { ok: true });
}

// Whether the session's Secret Service holds an item under the handle.
function keychainHolds(handle) {
  const out = spawnSync('/usr/bin/secret-tool', ['lookup', 'service', 'com.ostrel.runvale.credentials.v1',
    'account', handle], { env: { PATH: '/usr/bin:/bin', ...keyringEnv }, stdio: ['ignore', 'pipe', 'ignore'] });
  return out.status === 0 && out.stdout.length > 0;
}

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
