// The person's own skills, plug-ins and MCP servers as the runtime host
// serves them. MCP checks go, as on the desktop, to the build's real
// `ostrel-native-host --user-mcp-stdio`, which runs the server in its
// sandbox through the user MCP worker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import {
  answerOwnerRequests, check, keyring, keyringEnv, ready, startHost, userMcpOwner,
} from './host-driver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const runtime = process.env.OSTREL_RUNTIME_DIR;
const probeServer = join(here, '..', '..', 'user-mcp', 'tests', 'probe-server.mjs');

function scratch(t) {
  const dir = mkdtempSync(join(tmpdir(), 'user-pkg-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const SKILL = '---\nname: 校对助手\ndescription: 检查错别字和标点。\n---\n\n# 校对\n\n逐段检查。\n';

// A zip of [name, text] entries, each stored (not compressed).
function zipOf(entries, { mode } = {}) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const data = Buffer.from(text, 'utf8');
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x800, 6);
    local.writeUInt32LE(crc(data), 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x800, 8);
    central.writeUInt32LE(crc(data), 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(((mode?.[name] ?? 0o100644) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

test('a chosen skill file, zip or folder is previewed, committed, switched off and discarded', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const dir = scratch(t);
  writeFileSync(join(dir, 'proofread.md'), SKILL);
  // Made by the system's zip tool, deflated, inside one top folder.
  mkdirSync(join(dir, 'src', 'formatter', 'refs'), { recursive: true });
  writeFileSync(join(dir, 'src', 'formatter', 'SKILL.md'), '# 排版\n\n统一标题层级。\n');
  writeFileSync(join(dir, 'src', 'formatter', 'refs', 'rules.txt'), 'x'.repeat(5000));
  execFileSync('zip', ['-qr', join(dir, 'formatter.zip'), 'formatter'], { cwd: join(dir, 'src') });
  mkdirSync(join(dir, 'plugin'));
  writeFileSync(join(dir, 'plugin', 'manifest.json'), JSON.stringify({ name: '剪藏整理', description: '整理网页剪藏。' }));

  const cases = [
    ['proofread.md', { kind: 'skill', name: '校对助手', description: '检查错别字和标点。', source: 'markdown', fileCount: 1 }],
    ['formatter.zip', { kind: 'skill', name: '排版', description: '统一标题层级。', source: 'zip', fileCount: 2 }],
    ['plugin', { kind: 'plugin', name: '剪藏整理', description: '整理网页剪藏。', source: 'folder', fileCount: 1 }],
  ];
  const installed = [];
  const previewIds = [];
  for (const [name, expected] of cases) {
    const preview = check(await host.request('user-package.preview', { selectedPath: join(dir, name) })).result;
    assert.ok(preview, name);
    for (const [key, value] of Object.entries(expected)) assert.equal(preview[key], value, `${name} ${key}`);
    previewIds.push(preview.previewId);
    const committed = check(await host.request('user-package.commit', { previewId: preview.previewId })).result;
    assert.equal(committed.package.enabled, true);
    installed.push(committed.package);
  }
  const packages = join(host.root, 'user-packages-v1', 'packages');
  const zipped = installed[1];
  assert.equal(readFileSync(join(packages, zipped.packageId, 'refs', 'rules.txt'), 'utf8'), 'x'.repeat(5000));
  assert.equal(readFileSync(join(packages, installed[0].packageId, 'SKILL.md'), 'utf8'), SKILL);

  // The same preview twice, or a second package of the same name, is refused.
  const again = check(await host.request('user-package.preview', { selectedPath: join(dir, 'proofread.md') })).result;
  assert.equal(again.installed, true);
  assert.deepEqual((await host.request('user-package.commit', { previewId: again.previewId })).error,
    { code: 'USER_PACKAGE_EXISTS' });

  const off = check(await host.request('user-package.switch', { packageId: zipped.packageId, enabled: false })).result;
  assert.equal(off.package.enabled, false);
  const gone = check(await host.request('user-package.discard', { packageId: installed[2].packageId })).result;
  assert.equal(gone.discarded, true);
  assert.equal(existsSync(join(packages, installed[2].packageId)), false);

  // What a new host (after a restart) reads back.
  host.child.kill('SIGKILL');
  await host.exited;
  // As a crash between moving a package in and recording it would leave it.
  const orphan = join(packages, randomUUID());
  mkdirSync(orphan);
  writeFileSync(join(orphan, 'SKILL.md'), '# 孤儿\n');
  const next = await startHost(t, { dataDir: host.root });
  await ready(next);
  const inventory = check(await next.request('user-package.inventory', {})).result.packages;
  assert.deepEqual(inventory.map((p) => [p.name, p.enabled]), [['校对助手', true], ['排版', false]]);
  // A commit repeated on the new host (the desktop's retry) answers the
  // package it made; a removal repeated finds nothing more to do.
  const repeated = check(await next.request('user-package.commit', { previewId: previewIds[0] })).result;
  assert.equal(repeated.package.packageId, installed[0].packageId);
  assert.equal(check(await next.request('user-package.discard', { packageId: installed[2].packageId })).result.discarded,
    false);
  // Previews of the old host are gone, their staging swept.
  assert.deepEqual((await next.request('user-package.commit', { previewId: again.previewId })).error,
    { code: 'USER_PACKAGE_NOT_FOUND' });
  assert.deepEqual(readdirSync(join(host.root, 'user-packages-v1')).sort(), ['inventory.json', 'packages']);
  assert.deepEqual(readdirSync(packages).sort(), [installed[0].packageId, zipped.packageId].sort());
});

test('unsafe or unreadable sources are refused with their codes and nothing is kept', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const dir = scratch(t);
  const skill = ['SKILL.md', '# 技能\n'];
  const write = (name, bytes) => {
    writeFileSync(join(dir, name), bytes);
    return join(dir, name);
  };
  mkdirSync(join(dir, 'linked'));
  writeFileSync(join(dir, 'linked', 'SKILL.md'), '# 技能\n');
  symlinkSync('/etc/passwd', join(dir, 'linked', 'secret.txt'));
  symlinkSync(join(dir, 'linked', 'SKILL.md'), join(dir, 'link.md'));
  mkdirSync(join(dir, 'empty'));
  const cases = [
    ['zip entry climbing out', write('up.zip', zipOf([skill, ['../evil.txt', 'x']])), 'USER_PACKAGE_SOURCE_INVALID'],
    ['zip entry with an absolute path', write('abs.zip', zipOf([skill, ['/tmp/evil.txt', 'x']])), 'USER_PACKAGE_SOURCE_INVALID'],
    ['zip entry with a backslash', write('back.zip', zipOf([skill, ['a\\..\\b.txt', 'x']])), 'USER_PACKAGE_SOURCE_INVALID'],
    ['zip entry with an empty segment', write('dbl.zip', zipOf([skill, ['a//b.txt', 'x']])), 'USER_PACKAGE_SOURCE_INVALID'],
    ['zip entry twice', write('twice.zip', zipOf([skill, skill])), 'USER_PACKAGE_SOURCE_INVALID'],
    ['zip link entry', write('link.zip', zipOf([skill, ['l', '/etc/passwd']], { mode: { l: 0o120777 } })),
      'USER_PACKAGE_SOURCE_LINK'],
    ['zip without a skill or manifest', write('none.zip', zipOf([['notes.txt', 'x']])), 'USER_PACKAGE_SOURCE_INVALID'],
    ['not a zip', write('junk.zip', Buffer.from('PK not really')), 'USER_PACKAGE_SOURCE_INVALID'],
    ['cut short', write('short.zip', zipOf([skill]).subarray(0, 40)), 'USER_PACKAGE_SOURCE_INVALID'],
    ['skill too large', write('big.md', Buffer.alloc(1048577, 0x61)), 'USER_PACKAGE_LIMIT'],
    ['skill not UTF-8', write('bytes.md', Buffer.from([0xff, 0xfe, 0x00])), 'USER_PACKAGE_SOURCE_INVALID'],
    ['other file type', write('skill.txt', '# x'), 'USER_PACKAGE_SOURCE_INVALID'],
    ['folder holding a link', join(dir, 'linked'), 'USER_PACKAGE_SOURCE_LINK'],
    ['the chosen entry a link', join(dir, 'link.md'), 'USER_PACKAGE_SOURCE_LINK'],
    ['empty folder', join(dir, 'empty'), 'USER_PACKAGE_SOURCE_INVALID'],
    ['missing', join(dir, 'missing.md'), 'USER_PACKAGE_SOURCE_INVALID'],
    ['relative path', 'SKILL.md', 'USER_PACKAGE_SOURCE_INVALID'],
  ];
  for (const [label, selectedPath, code] of cases) {
    const reply = check(await host.request('user-package.preview', { selectedPath }));
    assert.deepEqual(reply.error, { code }, label);
  }
  assert.deepEqual(check(await host.request('user-package.inventory', {})).result, { packages: [] });
  const staging = join(host.root, 'user-packages-v1', '.staging');
  assert.deepEqual(existsSync(staging) ? readdirSync(staging) : [], []);
  for (const [input, code] of [
    [{ previewId: 'nope' }, 'USER_PACKAGE_INPUT_INVALID'],
    [{ previewId: randomUUID() }, 'USER_PACKAGE_NOT_FOUND'],
  ]) assert.deepEqual((await host.request('user-package.commit', input)).error, { code });
  assert.deepEqual((await host.request('user-package.switch', { packageId: randomUUID(), enabled: 'no' })).error,
    { code: 'USER_PACKAGE_INPUT_INVALID' });
});

const owner = userMcpOwner;

test('a user MCP server is configured, started in the sandbox, saved with its tools and removed', async (t) => {
  const host = await startHost(t);
  await ready(host);
  answerOwnerRequests(t, host);
  const call = async (operation, input) => check(await host.request('agent-owner.user-mcp', owner(operation, input)));

  assert.deepEqual((await call('info', {})).result, { servers: [] });
  const operationId = randomUUID();
  const definition = { name: '探针', transport: 'stdio', command: 'node', args: [probeServer], auth: 'none' };
  const configured = (await call('configure', { operationId, definition })).result;
  // The bare name is placed once, in the system's program folders.
  assert.equal(configured.definition.command, '/usr/bin/node');
  const probed = (await call('probe', { operationId })).result;
  assert.ok(probed, JSON.stringify(probed));
  assert.deepEqual(probed.tools.map((tool) => tool.name), ['read', 'write', 'connect', 'env', 'sleep', 'remount']);
  assert.match(probed.launchDigest, /^sha256:[0-9a-f]{64}$/);
  const saved = (await call('commit', { operationId })).result.server;
  assert.equal(saved.name, '探针');
  assert.equal(saved.tools.length, 6);

  // Started again later, from what was saved.
  const again = (await call('probe', { operationId: randomUUID(), connectorId: saved.connectorId })).result;
  assert.equal(again.launchDigest, saved.launchDigest);
  const listed = (await call('info', {})).result.servers;
  assert.deepEqual(listed.map((s) => [s.name, s.command, s.tools.length]), [['探针', '/usr/bin/node', 6]]);
  const stored = JSON.parse(readFileSync(join(host.root, 'user-mcp-v1', 'servers.json'), 'utf8'));
  assert.equal(stored.servers[0].definition.args[0], probeServer);

  // Its tools with their schemas, and calls of them, each run once in the sandbox: the
  // server reads the file its launch names and nothing outside it.
  const tools = (await call('tools', { connectorId: saved.connectorId })).result.tools;
  assert.deepEqual(tools.find((tool) => tool.name === 'read'),
    { name: 'read', description: 'read a file', schema: { type: 'object', properties: { path: { type: 'string' } } },
      readOnly: false });
  const outside = join(host.root, 'outside.txt');
  writeFileSync(outside, 'not for the server');
  const read = async (path) => (await call('call', {
    operationId: randomUUID(), connectorId: saved.connectorId, tool: 'read', arguments: { path },
  })).result;
  const own = await read(probeServer);
  assert.equal(own.ok, true, JSON.stringify(own));
  assert.deepEqual(own.result.content, [{ type: 'text', text: `read:${readFileSync(probeServer, 'utf8').slice(0, 64)}` }]);
  assert.deepEqual((await read(outside)).result.content, [{ type: 'text', text: 'failed:ENOENT' }]);
  for (const [input, code] of [
    [{ tool: 'unknown', arguments: {} }, 'USER_MCP_TOOL_INVALID'],
    [{ tool: 'read', arguments: ['a'] }, 'USER_MCP_TOOL_INVALID'],
    [{ tool: 'read', arguments: { path: 'x'.repeat(262_145) } }, 'USER_MCP_REQUEST_LIMIT'],
  ]) {
    const reply = await host.request('agent-owner.user-mcp',
      owner('call', { operationId: randomUUID(), connectorId: saved.connectorId, ...input }));
    assert.deepEqual(reply.error, { code }, JSON.stringify(input.tool));
  }

  assert.deepEqual((await call('cancel', { operationId: randomUUID() })).result, { observed: true, remainingCount: 0 });
  // Saving again under the same operation id answers the saved server.
  assert.equal((await call('commit', { operationId })).result.server.connectorId, saved.connectorId);
  assert.equal((await call('discard', { connectorId: saved.connectorId })).result.discarded, true);
  assert.equal((await call('discard', { connectorId: saved.connectorId })).result.discarded, false);
  assert.deepEqual((await call('info', {})).result, { servers: [] });
});

test('a server that needs a key keeps only its handle, and each of its runs hands that to the native host',
  async (t) => {
    const host = await startHost(t);
    await ready(host);
    const seen = answerOwnerRequests(t, host);
    const request = (operation, input) => host.request('agent-owner.user-mcp', owner(operation, input));
    const call = async (operation, input) => check(await request(operation, input)).result;
    const operationId = randomUUID();
    const definition = { name: 'keyed', transport: 'stdio', command: 'node', args: [probeServer], auth: 'token',
      tokenEnv: 'PROBE_KEY' };
    const configured = await call('configure', { operationId, definition });
    assert.match(configured.credentialConnectorId, /^user\.mcp\.[0-9a-f]{16}\.connector$/);
    assert.deepEqual([configured.definition.tokenEnv, configured.credentialRevision, configured.hasKey],
      ['PROBE_KEY', '0', false]);
    // No key yet: the native host refuses the run, and nothing can be saved.
    assert.equal((await request('probe', { operationId })).error.code, 'USER_MCP_AUTH_REQUIRED');
    assert.equal(seen.inputs.at(-1).credentialRef, null);

    const credentialRef = randomUUID();
    const stageId = randomUUID();
    if (keyring) {
      // What the desktop's staging keeps in the credential store.
      const stored = spawnSync(join(runtime, 'ostrel-native-host'), ['--credential-stdio'], {
        input: JSON.stringify({ operation: 'store', handle: credentialRef, secret: 'sk-probe-key-5a1c' }),
        env: { PATH: '/usr/bin:/bin', ...keyringEnv },
      });
      assert.deepEqual(JSON.parse(stored.stdout.toString()), { ok: true });
    }
    const commit = { connectorId: configured.credentialConnectorId, expectedRevision: '0', credentialRef, stageId };
    const committed = await call('credential', commit);
    assert.deepEqual(committed, { connectorId: configured.credentialConnectorId, revision: '1' });
    // The same stage again answers the same; a lookup finds it.
    assert.deepEqual(await call('credential', commit), committed);
    assert.deepEqual(await call('credentialLookup', { stageId, credentialRef }), { committed: true, configuration: committed });
    assert.deepEqual(await call('credentialLookup', { stageId: randomUUID(), credentialRef }),
      { committed: false, configuration: null });
    for (const [input, code] of [
      [{ ...commit, stageId: randomUUID() }, 'revision_conflict'],
      [{ ...commit, connectorId: 'user.mcp.0123456789abcdef.connector' }, 'USER_MCP_SERVER_UNKNOWN'],
      [{ ...commit, connectorId: 'ostrel.edgeone.connector.pages' }, 'USER_MCP_PROTOCOL_ERROR'],
      [{ ...commit, credentialRef: 'the key itself' }, 'USER_MCP_PROTOCOL_ERROR'],
    ]) {
      assert.equal((await request('credential', input)).error.code, code, JSON.stringify(input));
    }

    // Each run carries the key's handle, never the key.
    const probed = await request('probe', { operationId });
    assert.equal(seen.inputs.at(-1).credentialRef, credentialRef);
    assert.equal(seen.inputs.at(-1).execution.definition.tokenEnv, 'PROBE_KEY');
    if (!keyring) {
      // Without a Secret Service the native host cannot read the key.
      assert.ok(probed.error, JSON.stringify(probed));
      return;
    }
    assert.equal(probed.error, undefined, JSON.stringify(probed.error));
    const saved = (await call('commit', { operationId })).server;
    assert.deepEqual([saved.auth, saved.hasKey, saved.credentialRevision], ['token', true, '1']);
    assert.equal(JSON.stringify(saved).includes(credentialRef), false);
    assert.equal(readFileSync(join(host.root, 'user-mcp-v1', 'servers.json'), 'utf8').includes(credentialRef), true);
    // The server got the key in its variable; what it answers shows it only redacted.
    const env = await call('call', { operationId: randomUUID(), connectorId: saved.connectorId, tool: 'env',
      arguments: {} });
    assert.equal(env.ok, true, JSON.stringify(env));
    assert.equal(JSON.parse(env.result.content[0].text).PROBE_KEY, '[redacted]');
  });

test('user MCP requests are refused before anything runs when they are malformed or unsafe', async (t) => {
  const host = await startHost(t);
  await ready(host);
  const seen = answerOwnerRequests(t, host);
  const base = { name: 'x', transport: 'stdio', command: '/usr/bin/node', args: [], auth: 'none' };
  const cases = [
    ['shell text as a command', { ...base, command: 'node server.js && rm -rf ~' }, 'USER_MCP_COMMAND_INVALID'],
    ['relative command', { ...base, command: './server' }, 'USER_MCP_COMMAND_INVALID'],
    ['missing program', { ...base, command: '/nonexistent/server' }, 'USER_MCP_COMMAND_INVALID'],
    ['not a list of arguments', { ...base, args: 'a b' }, 'USER_MCP_COMMAND_INVALID'],
    ['65 arguments', { ...base, args: Array(65).fill('a') }, 'USER_MCP_COMMAND_INVALID'],
    ['a preloaded library', { ...base, env: { LD_PRELOAD: '/tmp/x.so' } }, 'USER_MCP_ENV_INVALID'],
    ['a server needing a sign-in', { ...base, auth: 'oauth' }, 'USER_MCP_AUTH_REQUIRED'],
    ['a key without its variable', { ...base, auth: 'token' }, 'USER_MCP_ENV_INVALID'],
    ['a key in a variable the launch sets', { ...base, auth: 'token', tokenEnv: 'HOME' }, 'USER_MCP_ENV_INVALID'],
    ['a key over one of its own variables', { ...base, auth: 'token', tokenEnv: 'K', env: { K: 'v' } },
      'USER_MCP_ENV_INVALID'],
    ['no name', { ...base, name: ' ' }, 'USER_MCP_CONFIGURATION_INVALID'],
    ['another transport', { ...base, transport: 'http' }, 'USER_MCP_CONFIGURATION_INVALID'],
  ];
  for (const [label, definition, code] of cases) {
    const reply = await host.request('agent-owner.user-mcp', owner('configure', { operationId: randomUUID(), definition }));
    assert.deepEqual(reply.error, { code }, label);
  }
  const wrong = [
    [{ ...owner('info', {}), principalId: undefined }, 'protocol_error'],
    [owner('execute', {}), 'protocol_error'],
    [owner('probe', { operationId: 'short' }), 'USER_MCP_PROTOCOL_ERROR'],
    [owner('commit', { operationId: randomUUID() }), 'USER_MCP_OPERATION_UNKNOWN'],
  ];
  for (const [payload, code] of wrong) {
    assert.deepEqual((await host.request('agent-owner.user-mcp', JSON.parse(JSON.stringify(payload)))).error, { code });
  }
  // Configured but never started: nothing to save.
  const operationId = randomUUID();
  await host.request('agent-owner.user-mcp', owner('configure', { operationId, definition: base }));
  assert.deepEqual((await host.request('agent-owner.user-mcp', owner('commit', { operationId }))).error,
    { code: 'USER_MCP_NOT_PROBED' });
  assert.equal(seen.length, 0, 'nothing was sent to the native host');
});
