// A runtime host that misbehaves on request, for the bridge's tests. It
// completes the start-up exchange like the real host, then acts on the
// method name: "script.*" methods break the protocol in one chosen way.
import { createHash } from 'node:crypto';

const PROTOCOL = 'vesko-desktop/v1';
const args = process.argv.slice(2);
const option = (name) => args[args.indexOf(`--${name}`) + 1];
const hostEpoch = option('host-epoch');
const permits = new Set();
let bound = false;

function frame(body) {
  const header = Buffer.alloc(4);
  header.writeUInt32BE(body.length, 0);
  return Buffer.concat([header, body]);
}
function send(message) {
  process.stdout.write(frame(Buffer.from(JSON.stringify({ protocol: PROTOCOL, hostEpoch, ...message }))));
}
function reply(id, result) {
  send({ kind: 'response', correlationId: id, result });
}
function fail(id, code) {
  send({ kind: 'response', correlationId: id, error: { code } });
}
// A response whose whole body is exactly `size` bytes.
function sized(id, size) {
  const base = JSON.stringify({ protocol: PROTOCOL, hostEpoch, kind: 'response', correlationId: id, result: '' });
  const body = base.replace('"result":""', `"result":"${'x'.repeat(size - base.length)}"`);
  process.stdout.write(frame(Buffer.from(body)));
}

const held = new Map();  // correlation ids left unanswered
let maintained = 0;
const releases = [];     // every permit id asked to be released
function serve(m) {
  const { correlationId: id, method, input } = m;
  switch (method) {
    case 'owner-channel.bind': bound = true; return reply(id, {});
    case 'handshake':
      return reply(id, { protocol: PROTOCOL, hostEpoch, schemaDigest: option('schema-digest'),
        sidecarBuildDigest: option('sidecar-build-digest'), appDataScope: option('app-data-scope'), ready: true });
    case 'script.argv': return reply(id, { argv: process.argv.slice(1), env: process.env });
    case 'script.echo': return reply(id, { input, pid: process.pid });
    case 'script.exact': return sized(id, input.size);
    case 'script.oversize': return sized(id, 1048577);
    case 'script.zero': return process.stdout.write(Buffer.alloc(4));
    case 'script.truncate':
      process.stdout.write(Buffer.concat([Buffer.from([0, 0, 0, 100]), Buffer.from('{"kind":')]));
      return setTimeout(() => process.exit(0), 50);
    case 'script.unknown-correlation':
      send({ kind: 'response', correlationId: 'no-such-call', result: 1 });
      return reply(id, 'after');
    case 'script.error-shapes': return send({ kind: 'response', correlationId: id, ...input });
    case 'script.old-epoch':
      return process.stdout.write(frame(Buffer.from(JSON.stringify({ protocol: PROTOCOL, hostEpoch: 'old', kind: 'response', correlationId: id, result: 1 }))));
    case 'script.hang': held.set(id, method); return undefined;
    case 'lifecycle.maintain':
      maintained += 1;
      return setTimeout(() => reply(id, {}), 300);
    case 'script.maintained': return reply(id, maintained);
    case 'script.crash': return process.exit(1);
    case 'script.domain-error': return fail(id, 'capture_missing');
    case 'snapshot':
      return reply(id, input && input.reply !== undefined ? input.reply : {});
    case 'tabra.acquire':
      if (input.fence === 'hang') { held.set(id, method); return undefined; }
      permits.add(input.permitId);
      return reply(id, { permitId: input.permitId });
    case 'tabra.release':
      releases.push(input.permitId);
      if (!permits.delete(input.permitId)) return fail(id, 'permit_unknown');
      return reply(id, {});
    case 'script.permits': return reply(id, [...permits]);
    case 'script.releases': return reply(id, releases);
    default:
      if (method.startsWith('file-editor.') || method.startsWith('agent-owner.')) return reply(id, { method, input });
      return fail(id, 'method_unknown');
  }
}

let buffered = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  while (buffered.length >= 4 && buffered.length >= 4 + buffered.readUInt32BE(0)) {
    const n = buffered.readUInt32BE(0);
    const m = JSON.parse(buffered.subarray(4, 4 + n).toString());
    buffered = buffered.subarray(4 + n);
    if (m.kind === 'request') serve(m);
    else if (m.kind === 'cancel') {
      held.delete(m.correlationId);
      send({ kind: 'cancelled', correlationId: m.correlationId, observed: true });
    }
  }
});
process.stdin.on('end', () => process.exit(0));
void createHash; void bound;
