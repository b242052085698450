// A package mirror on 127.0.0.1 for the tests of the remote package manager
// and of the desktop's remote package commands. It makes a test CA, a
// server certificate for "mirror.test" and an Ed25519 key pair in <dir>,
// writes <dir>/trust.json (the trust configuration naming the mirror and the
// public key), prints {"port", "connectTo", "trust", "ca"} once it listens,
// and exits when standard input ends.
//
// usage: node mirror.mjs <dir>
//
// What it serves is read afresh for every request from <dir>/mirror.json:
//   {"signature": "good" | "bad",
//    "packages": [{"packageId", "title"?, "version", "files": {path: text},
//                  "archive"?: "normal" | "tampered" | "missing" | "stall" | "gzip-bomb"}]}
// at https://mirror.test/<china|overseas>/catalogue.json (+ ".sig") and the
// archives the catalogue lists. "tampered" serves other bytes of the listed
// size, "missing" answers 404, "stall" sends half the archive and then
// nothing until the client goes, "gzip-bomb" serves half a MiB of gzip that
// inflates past 512 MiB.
import { execFileSync } from 'node:child_process';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import fs from 'node:fs';
import zlib from 'node:zlib';
import https from 'node:https';
import path from 'node:path';

const dir = process.argv[2];
fs.mkdirSync(dir, { recursive: true });
const HOST = 'mirror.test';

function certificates() {
  const at = (name) => path.join(dir, name);
  const quiet = { stdio: ['ignore', 'ignore', 'pipe'] };
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', at('ca.key'), '-out', at('ca.pem'), '-days', '2', '-subj', '/CN=Ostrel Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign'], quiet);
  execFileSync('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', at('server.key'), '-out', at('server.csr'), '-subj', `/CN=${HOST}`], quiet);
  fs.writeFileSync(at('server.ext'), `subjectAltName=DNS:${HOST}\nextendedKeyUsage=serverAuth\n`);
  execFileSync('openssl', ['x509', '-req', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'),
    '-CAcreateserial', '-out', at('server.pem'), '-days', '2', '-extfile', at('server.ext')], quiet);
  return { key: fs.readFileSync(at('server.key')), cert: fs.readFileSync(at('server.pem')) };
}

// A ustar archive of regular files (directories implied by their paths).
function tar(files) {
  const blocks = [];
  for (const [name, text] of Object.entries(files).sort(([a], [b]) => (a < b ? -1 : 1))) {
    const body = Buffer.from(text, 'utf8');
    const header = Buffer.alloc(512);
    header.write(name, 0, 100, 'utf8');
    header.write('0000644\0', 100);
    header.write('0000000\0', 108);
    header.write('0000000\0', 116);
    header.write(`${body.length.toString(8).padStart(11, '0')}\0`, 124);
    header.write('00000000000\0', 136);
    header.write('        ', 148);
    header.write('0', 156);
    header.write('ustar\0', 257);
    header.write('00', 263);
    let sum = 0;
    for (const byte of header) sum += byte;
    header.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148);
    blocks.push(header, body, Buffer.alloc((512 - (body.length % 512)) % 512));
  }
  blocks.push(Buffer.alloc(1024));
  return Buffer.concat(blocks);
}

// Members of a MiB of zeros each, one after another: 520 MiB inflated.
let bomb;
function gzipBomb() {
  bomb ??= Buffer.concat(new Array(520).fill(zlib.gzipSync(Buffer.alloc(1 << 20))));
  return bomb;
}

function archiveBytes(entry) {
  return entry.archive === 'gzip-bomb' ? gzipBomb() : tar(entry.files);
}

const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function config() {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'mirror.json'), 'utf8'));
  } catch {
    return { signature: 'good', packages: [] };
  }
}

function archivePath(entry) {
  return `archives/${entry.packageId}-${sha256(entry.version).slice(0, 12)}.tar`;
}

function catalogue(current) {
  const packages = new Map();
  for (const entry of current.packages) {
    const bytes = archiveBytes(entry);
    const item = packages.get(entry.packageId) ?? { packageId: entry.packageId, title: entry.title ?? entry.packageId, versions: [] };
    item.versions.push({ version: entry.version, archive: archivePath(entry), size: bytes.length, sha256: sha256(bytes) });
    packages.set(entry.packageId, item);
  }
  return Buffer.from(JSON.stringify({ schemaVersion: 1, packages: [...packages.values()] }), 'utf8');
}

const server = https.createServer(certificates(), (req, res) => {
  const current = config();
  const [, mirror, ...rest] = new URL(req.url, `https://${HOST}`).pathname.split('/');
  const file = rest.join('/');
  if (mirror !== 'china' && mirror !== 'overseas') { res.writeHead(404).end(); return; }
  if (file === 'catalogue.json') { res.writeHead(200).end(catalogue(current)); return; }
  if (file === 'catalogue.json.sig') {
    const bytes = catalogue(current);
    const signed = current.signature === 'bad' ? Buffer.concat([bytes, Buffer.from(' ')]) : bytes;
    res.writeHead(200).end(sign(null, signed, privateKey).toString('base64'));
    return;
  }
  const entry = current.packages.find((e) => archivePath(e) === file);
  if (!entry || entry.archive === 'missing') { res.writeHead(404).end(); return; }
  let bytes = archiveBytes(entry);
  if (entry.archive === 'tampered') {
    bytes = Buffer.from(bytes);
    bytes[600] ^= 0x20;
  }
  res.writeHead(200, { 'content-length': bytes.length });
  if (entry.archive === 'stall') {
    res.write(bytes.subarray(0, bytes.length >> 1));
    return;
  }
  res.end(bytes);
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const trust = path.join(dir, 'trust.json');
  fs.writeFileSync(trust, `${JSON.stringify({
    mirrors: { china: `https://${HOST}/china/`, overseas: `https://${HOST}/overseas/` },
    offersMirror: 'overseas',
    catalogueKeys: [publicKey.export({ type: 'spki', format: 'pem' })],
    packages: ['ostrel.press', 'ostrel.craft', 'ostrel.sample'],
  }, null, 2)}\n`);
  process.stdout.write(`${JSON.stringify({ port, connectTo: `${HOST}:443:127.0.0.1:${port}`, trust, ca: path.join(dir, 'ca.pem') })}\n`);
});

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
