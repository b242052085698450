// The remote package manager: one operation per run, started by the desktop
// program with its state directory and the trust configuration.
//
//   node remote-package-manager.mjs <verb> --state-root S --trust-config T [verb options]
//
// Success: exit 0 and one JSON value on standard output. Failure: exit 1
// and a last standard-error line "REMOTE_ERROR <CODE>". While "install"
// runs, standard error also carries "REMOTE_PHASE <phase>" and
// "REMOTE_PROGRESS <received> <total>" lines.
//
// The catalogue of a mirror is <mirror>/catalogue.json with its Ed25519
// signature (Base64) in <mirror>/catalogue.json.sig, checked against the
// trust configuration's keys before anything in it is read. A version is
// only ever looked up in a verified catalogue, never turned into a path:
// each installed version lives in a directory of a random name.
//
// State layout (every directory 0700):
//   packages/<packageId>/state.json          {"current","previous","staged"}: version records
//   packages/<packageId>/versions/<dir>/     the package root: sources/..., runtime/...
//   packages/<packageId>/versions/<dir>.files.json  the file list verified at install
//   tmp/                                     downloads and extractions in progress
//   .lock                                    one manager run at a time
import { createHash, createPublicKey, randomUUID, verify } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import tls from 'node:tls';
import zlib from 'node:zlib';

const ID_SEGMENT = /^[a-z][a-z0-9]*$/;
const VERSION = /^[0-9A-Za-z][0-9A-Za-z.+-]{0,79}$/;
const CRAFT_SOURCES = ['craft', 'craft-xiaohongshu', 'craft-wechat'];
const CRAFT_RUNTIME = ['craft-content-runtime.mjs', 'craft-skia.node', 'craft-font.otf',
  'craft-font-LICENSE', 'craft-serif.otf', 'craft-serif-LICENSE'];
const CATALOGUE_LIMIT = 1 << 20;
const ARCHIVE_LIMIT = 512 << 20;
const ENTRY_LIMIT = 4096;
const LOCK_WAIT_MS = 30_000;

class ManagerError extends Error {
  constructor(code, detail) {
    super(detail ?? code);
    this.code = code;
  }
}
const fail = (code, detail) => { throw new ManagerError(code, detail); };

function parseArgs(argv) {
  const verb = argv[0];
  const options = {};
  for (let i = 1; i < argv.length; i += 2) {
    const name = argv[i];
    if (!name || !name.startsWith('--') || i + 1 >= argv.length) fail('REMOTE_ARGUMENTS_INVALID');
    options[name.slice(2)] = argv[i + 1];
  }
  return { verb, options };
}

function validPackageId(id) {
  if (typeof id !== 'string' || id.length < 1 || Buffer.byteLength(id) > 128) return false;
  return id.split(/[-.]/).every((segment) => ID_SEGMENT.test(segment));
}

function validVersion(version) {
  return typeof version === 'string' && VERSION.test(version) && !version.includes('..');
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// --- state root and lock -------------------------------------------------

function checkPrivateDirectory(dir) {
  const stat = fs.lstatSync(dir);
  if (!stat.isDirectory()) fail('REMOTE_STATE_INVALID', `${dir} is not a directory`);
  if (typeof process.getuid === 'function' && stat.uid !== process.getuid()) fail('REMOTE_STATE_INVALID', `${dir} has another owner`);
  if ((stat.mode & 0o077) !== 0) fail('REMOTE_STATE_INVALID', `${dir} is open to others`);
}

function privateDir(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  checkPrivateDirectory(dir);
  return dir;
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// A process as "<pid> <start time>": the start time (clock ticks since boot,
// from /proc) tells a live holder from a later process that got its pid. A
// process that has ended but is not reaped yet (a zombie) has no stamp.
function processStamp(pid) {
  let fields;
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch (error) {
    return error.code === 'ENOENT' ? '' : null;
  }
  return fields[0] === 'Z' || fields[0] === 'X' ? '' : (fields[19] ?? null);
}

function holderAlive(text) {
  const [pidText, stamp] = text.trim().split(' ');
  const pid = Number.parseInt(pidText, 10);
  if (!(pid > 0)) return false;
  const now = processStamp(pid);
  if (now === '') return false;
  if (now !== null) return stamp === undefined || now === stamp;
  try { process.kill(pid, 0); return true; } catch (error) { return error.code === 'EPERM'; }
}

// An exclusive lock file naming its holder. It is made whole under a
// private name and linked into place, so it never exists empty; a lock whose
// holder is gone is moved aside and taken over, and one that was retaken
// meanwhile by a live process is put back.
function takeLock(stateRoot) {
  const lock = path.join(stateRoot, '.lock');
  const mine = `${process.pid} ${processStamp(process.pid) || ''}`.trim();
  const draft = path.join(stateRoot, `.lock.${randomUUID()}`);
  fs.writeFileSync(draft, mine, { mode: 0o600, flag: 'wx' });
  const end = Date.now() + LOCK_WAIT_MS;
  try {
    for (;;) {
      try {
        fs.linkSync(draft, lock);
        process.on('exit', () => {
          try { if (fs.readFileSync(lock, 'utf8') === mine) fs.unlinkSync(lock); } catch { /* gone */ }
        });
        return;
      } catch (error) {
        if (error.code !== 'EEXIST') fail('REMOTE_STATE_INVALID', String(error));
      }
      let held = null;
      try { held = fs.readFileSync(lock, 'utf8'); } catch { continue; /* released meanwhile */ }
      if (!holderAlive(held)) {
        const aside = path.join(stateRoot, `.lock.${randomUUID()}`);
        try {
          fs.renameSync(lock, aside);
          if (fs.readFileSync(aside, 'utf8') !== held) {
            try { fs.linkSync(aside, lock); } catch { /* another took it */ }
          }
          fs.unlinkSync(aside);
        } catch { /* racing */ }
        continue;
      }
      if (Date.now() > end) fail('REMOTE_BUSY');
      sleepSync(50);
    }
  } finally {
    fs.rmSync(draft, { force: true });
  }
}

// What a run that ended without cleaning up left: under the lock nothing in
// tmp/ belongs to a live run, and lock drafts of other processes that are
// gone are theirs alone.
function sweepLeftovers(stateRoot, ownCancel) {
  const tmp = path.join(stateRoot, 'tmp');
  let names = [];
  try { names = fs.readdirSync(tmp); } catch { /* none */ }
  for (const name of names) fs.rmSync(path.join(tmp, name), { recursive: true, force: true });
  for (const name of fs.readdirSync(stateRoot)) {
    const file = path.join(stateRoot, name);
    if (/^\.lock\.[0-9a-f-]{36}$/.test(name)) {
      let held = '';
      try { held = fs.readFileSync(file, 'utf8'); } catch { continue; }
      if (!holderAlive(held)) fs.rmSync(file, { force: true });
    } else if (/^\.[0-9a-f-]{36}\.cancel$/.test(name) && file !== ownCancel) {
      fs.rmSync(file, { force: true });
    }
  }
}

// Removes the version folders (and their file lists) that the state no
// longer names: only current, previous and staged can ever be used again.
function pruneVersions(stateRoot, packageId) {
  const root = path.join(stateRoot, 'packages', packageId);
  const versions = path.join(root, 'versions');
  let state;
  // A state that cannot be read keeps everything: its verb reports it.
  try { state = packageState(stateRoot, packageId); } catch { return; }
  for (const name of fs.readdirSync(root)) {
    if (/^\.state\.json\.[0-9a-f-]{36}\.tmp$/.test(name)) fs.rmSync(path.join(root, name), { force: true });
  }
  const kept = new Set([state.current, state.previous, state.staged]
    .filter((record) => record && typeof record.dir === 'string').map((record) => record.dir));
  let names = [];
  try { names = fs.readdirSync(versions); } catch { return; }
  let removed = false;
  for (const name of names) {
    const dir = name.endsWith('.files.json') ? name.slice(0, -'.files.json'.length) : name;
    if (kept.has(dir)) continue;
    fs.rmSync(path.join(versions, name), { recursive: true, force: true });
    removed = true;
  }
  if (removed) fsyncPath(versions);
}

// --- durable files ---------------------------------------------------------

function fsyncPath(target) {
  const fd = fs.openSync(target, 'r');
  try { fs.fsyncSync(fd); } finally { fs.closeSync(fd); }
}

function writeDurable(file, text) {
  const temp = path.join(path.dirname(file), `.${path.basename(file)}.${randomUUID()}.tmp`);
  const fd = fs.openSync(temp, 'wx', 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temp, file);
  fsyncPath(path.dirname(file));
}

function readJson(file, fallback) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return fallback;
    throw error;
  }
  try {
    return JSON.parse(text);
  } catch {
    fail('REMOTE_STATE_INVALID', `${file} is not JSON`);
  }
}

// --- trust and catalogue ---------------------------------------------------

function readTrust(file) {
  let trust;
  try {
    trust = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    fail('REMOTE_TRUST_INVALID');
  }
  if (!trust || typeof trust !== 'object' || typeof trust.mirrors !== 'object' || trust.mirrors === null ||
      !Array.isArray(trust.catalogueKeys) || !Array.isArray(trust.packages)) fail('REMOTE_TRUST_INVALID');
  const keys = [];
  for (const text of trust.catalogueKeys) {
    if (typeof text !== 'string') fail('REMOTE_TRUST_INVALID');
    try {
      keys.push(createPublicKey(text));
    } catch {
      fail('REMOTE_TRUST_INVALID');
    }
  }
  for (const [name, url] of Object.entries(trust.mirrors)) {
    if (typeof url !== 'string' || !url.startsWith('https://')) fail('REMOTE_TRUST_INVALID', name);
  }
  return { mirrors: trust.mirrors, keys, packages: new Set(trust.packages), offersMirror: trust.offersMirror };
}

// Test-only: OSTREL_TEST_CONNECT_TO ("host:port:127.0.0.1:port", comma
// separated) sends the named hosts to a loopback listener and
// OSTREL_TEST_CA_FILE adds trust anchors. Nothing else changes.
function connectTarget(host, port) {
  for (const entry of (process.env.OSTREL_TEST_CONNECT_TO ?? '').split(',')) {
    const [fromHost, fromPort, toHost, toPort] = entry.split(':');
    if (fromHost && fromHost.toLowerCase() === host.toLowerCase() && fromPort === String(port) &&
        toHost === '127.0.0.1' && toPort) return { host: '127.0.0.1', port: Number(toPort) };
  }
  return { host, port };
}

function trustAnchors() {
  const file = process.env.OSTREL_TEST_CA_FILE;
  if (!file) return undefined;
  return [...tls.rootCertificates, fs.readFileSync(file, 'utf8')];
}

// One GET; resolves with the response (status checked by the caller).
function get(url) {
  const parsed = new URL(url);
  if (parsed.protocol !== 'https:') fail('REMOTE_TRUST_INVALID');
  const port = parsed.port ? Number(parsed.port) : 443;
  const target = connectTarget(parsed.hostname, port);
  return new Promise((resolve, reject) => {
    const request = https.request({
      host: target.host, port: target.port, servername: parsed.hostname, path: parsed.pathname + parsed.search,
      method: 'GET', headers: { host: parsed.host }, ca: trustAnchors(), timeout: 30_000, agent: false,
    }, resolve);
    request.on('timeout', () => request.destroy(new ManagerError('REMOTE_DOWNLOAD_FAILED', 'timed out')));
    request.on('error', (error) => reject(error instanceof ManagerError ? error : new ManagerError('REMOTE_DOWNLOAD_FAILED', String(error))));
    request.end();
  });
}

async function fetchBytes(url, limit, missing) {
  const response = await get(url);
  if (response.statusCode === 404) { response.resume(); fail(missing); }
  if (response.statusCode !== 200) { response.resume(); fail('REMOTE_DOWNLOAD_FAILED', `status ${response.statusCode}`); }
  const parts = [];
  let size = 0;
  for await (const chunk of response) {
    size += chunk.length;
    if (size > limit) { response.destroy(); fail('REMOTE_CATALOG_INVALID', 'too large'); }
    parts.push(chunk);
  }
  return Buffer.concat(parts);
}

function mirrorUrl(trust, mirror) {
  const base = trust.mirrors[mirror];
  if (typeof base !== 'string') fail('REMOTE_MIRROR_UNKNOWN');
  return base.endsWith('/') ? base : `${base}/`;
}

async function fetchCatalogue(trust, mirror) {
  const base = mirrorUrl(trust, mirror);
  const bytes = await fetchBytes(`${base}catalogue.json`, CATALOGUE_LIMIT, 'REMOTE_CATALOG_UNAVAILABLE');
  const signatureText = (await fetchBytes(`${base}catalogue.json.sig`, 4096, 'REMOTE_CATALOG_SIGNATURE_INVALID')).toString('utf8').trim();
  const signature = Buffer.from(signatureText, 'base64');
  if (signature.length !== 64 || signature.toString('base64') !== signatureText) fail('REMOTE_CATALOG_SIGNATURE_INVALID');
  if (!trust.keys.some((key) => verify(null, bytes, key, signature))) fail('REMOTE_CATALOG_SIGNATURE_INVALID');
  let catalogue;
  try {
    catalogue = JSON.parse(bytes.toString('utf8'));
  } catch {
    fail('REMOTE_CATALOG_INVALID');
  }
  if (!catalogue || !Array.isArray(catalogue.packages)) fail('REMOTE_CATALOG_INVALID');
  return { base, catalogue };
}

function catalogueVersion(catalogue, packageId, version) {
  const entry = catalogue.packages.find((p) => p && p.packageId === packageId);
  const found = entry && Array.isArray(entry.versions) ? entry.versions.find((v) => v && v.version === version) : undefined;
  if (!found) fail('REMOTE_VERSION_UNKNOWN');
  if (typeof found.archive !== 'string' || !/^[A-Za-z0-9._\/-]+$/.test(found.archive) || found.archive.includes('..') ||
      found.archive.startsWith('/') || !Number.isSafeInteger(found.size) || found.size <= 0 || found.size > ARCHIVE_LIMIT ||
      typeof found.sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(found.sha256)) fail('REMOTE_CATALOG_INVALID');
  return found;
}

// --- archives: plain or gzip'd ustar, regular files and directories only ---

function tarString(block, offset, length) {
  const end = block.indexOf(0, offset);
  return block.subarray(offset, end === -1 || end > offset + length ? offset + length : end).toString('utf8');
}

function tarEntries(bytes) {
  let data = bytes;
  if (bytes.length > 2 && bytes[0] === 0x1f && bytes[1] === 0x8b) {
    // Past the limit, or not gzip after all: either way not an archive we take.
    try {
      data = zlib.gunzipSync(bytes, { maxOutputLength: ARCHIVE_LIMIT });
    } catch {
      fail('REMOTE_ARCHIVE_INVALID', 'gzip');
    }
  }
  const entries = [];
  for (let offset = 0; offset + 512 <= data.length;) {
    const header = data.subarray(offset, offset + 512);
    if (header.every((b) => b === 0)) break;
    const name = (tarString(header, 345, 155) ? `${tarString(header, 345, 155)}/` : '') + tarString(header, 0, 100);
    const size = Number.parseInt(tarString(header, 124, 12).trim() || '0', 8);
    const type = String.fromCharCode(header[156] || 0x30);
    if (!Number.isSafeInteger(size) || size < 0 || offset + 512 + size > data.length) fail('REMOTE_ARCHIVE_INVALID');
    const clean = name.replace(/\/+$/, '').replace(/^\.\//, '');
    const parts = clean.split('/');
    if (!clean || clean.startsWith('/') || parts.some((p) => p === '' || p === '.' || p === '..')) fail('REMOTE_ARCHIVE_INVALID', name);
    if (type === '0' || type === '\0') entries.push({ name: clean, kind: 'file', bytes: data.subarray(offset + 512, offset + 512 + size) });
    else if (type === '5') entries.push({ name: clean, kind: 'dir' });
    else fail('REMOTE_ARCHIVE_INVALID', `entry type ${type}`);
    if (entries.length > ENTRY_LIMIT) fail('REMOTE_ARCHIVE_INVALID');
    offset += 512 + Math.ceil(size / 512) * 512;
  }
  // One name is one thing: a file never stands where a folder is (named or
  // implied by a deeper path), and a file is given once.
  const files = new Set();
  const folders = new Set();
  for (const entry of entries) {
    const parts = entry.name.split('/');
    for (let i = 1; i < parts.length; i++) folders.add(parts.slice(0, i).join('/'));
    if (entry.kind === 'dir') folders.add(entry.name);
    else if (files.has(entry.name)) fail('REMOTE_ARCHIVE_INVALID', 'repeated entry');
    else files.add(entry.name);
  }
  for (const name of files) if (folders.has(name)) fail('REMOTE_ARCHIVE_INVALID', 'a file and a folder of one name');
  return entries;
}

// Extracts into `dir` (new), returns the file list {relative path: sha256}.
function extract(entries, dir) {
  fs.mkdirSync(dir, { mode: 0o700 });
  const files = {};
  for (const entry of entries) {
    const target = path.join(dir, entry.name);
    fs.mkdirSync(entry.kind === 'dir' ? target : path.dirname(target), { recursive: true, mode: 0o700 });
    if (entry.kind !== 'file') continue;
    if (Object.hasOwn(files, entry.name)) fail('REMOTE_ARCHIVE_INVALID', 'repeated entry');
    const fd = fs.openSync(target, 'wx', 0o600);
    try {
      fs.writeSync(fd, entry.bytes);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    files[entry.name] = sha256(entry.bytes);
  }
  return files;
}

function sourceNames(packageId, root) {
  let names;
  try {
    names = fs.readdirSync(path.join(root, 'sources'), { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name).sort();
  } catch {
    fail('REMOTE_PACKAGE_INVALID', 'no sources');
  }
  if (packageId === 'ostrel.press') {
    if (names.length !== 1 || names[0] !== 'press') fail('REMOTE_PACKAGE_INVALID');
    return names;
  }
  if (packageId === 'ostrel.craft') {
    if (names.length !== 3 || !CRAFT_SOURCES.every((n) => names.includes(n))) fail('REMOTE_PACKAGE_INVALID');
    for (const name of CRAFT_RUNTIME) {
      if (!fs.lstatSync(path.join(root, 'runtime', name), { throwIfNoEntry: false })?.isFile()) fail('REMOTE_PACKAGE_INVALID', name);
    }
    return CRAFT_SOURCES;
  }
  if (names.length < 1 || names.length > 32) fail('REMOTE_PACKAGE_INVALID');
  return names;
}

// The press resources digest: SHA-256 over the sorted "path sha256" lines of
// the press source files.
function pressDigest(files) {
  const lines = Object.keys(files).filter((name) => name.startsWith('sources/press/')).sort()
    .map((name) => `${name} ${files[name]}\n`).join('');
  return sha256(Buffer.from(lines, 'utf8'));
}

// The entry "resolve" reports for one version record.
function entryFor(stateRoot, packageId, record) {
  const root = fs.realpathSync(path.join(stateRoot, 'packages', packageId, 'versions', record.dir));
  const files = readJson(`${root}.files.json`, null);
  if (!files || typeof files !== 'object') fail('REMOTE_PACKAGE_INTEGRITY', `${packageId}: no file list`);
  const entry = {
    packageId,
    root,
    sourceRoots: sourceNames(packageId, root).map((name) => fs.realpathSync(path.join(root, 'sources', name))),
    runtime: {},
  };
  if (packageId === 'ostrel.press') entry.pressResourcesDigest = pressDigest(files);
  if (packageId === 'ostrel.craft') {
    for (const name of CRAFT_RUNTIME) entry.runtime[name] = fs.realpathSync(path.join(root, 'runtime', name));
  }
  return entry;
}

// Every file of the tree is listed, and hashes as it did at install.
function verifyTree(root, files) {
  const seen = new Set();
  const walk = (dir, prefix) => {
    for (const item of fs.readdirSync(dir, { withFileTypes: true })) {
      const relative = prefix ? `${prefix}/${item.name}` : item.name;
      const full = path.join(dir, item.name);
      if (item.isDirectory()) walk(full, relative);
      else if (item.isFile() && Object.hasOwn(files, relative)) {
        if (sha256(fs.readFileSync(full)) !== files[relative]) fail('REMOTE_PACKAGE_INTEGRITY', relative);
        seen.add(relative);
      } else fail('REMOTE_PACKAGE_INTEGRITY', relative);
    }
  };
  walk(root, '');
  if (seen.size !== Object.keys(files).length) fail('REMOTE_PACKAGE_INTEGRITY', 'file missing');
}

function packageState(stateRoot, packageId) {
  return readJson(path.join(stateRoot, 'packages', packageId, 'state.json'), { current: null, previous: null, staged: null });
}

function saveState(stateRoot, packageId, state) {
  writeDurable(path.join(stateRoot, 'packages', packageId, 'state.json'), `${JSON.stringify(state)}\n`);
}

function installedIds(stateRoot) {
  const dir = path.join(stateRoot, 'packages');
  let names = [];
  try { names = fs.readdirSync(dir); } catch { /* none yet */ }
  return names.filter(validPackageId).sort();
}

function withVersion(stateRoot, packageId, record, staged) {
  return { ...entryFor(stateRoot, packageId, record), version: record.version, staged };
}

function requireRecord(record, code) {
  if (!record || typeof record.dir !== 'string' || !/^[0-9a-f-]{36}$/.test(record.dir)) fail(code);
  return record;
}

// --- verbs -------------------------------------------------------------------

function resolve(stateRoot) {
  const list = [];
  for (const packageId of installedIds(stateRoot)) {
    checkPrivateDirectory(path.join(stateRoot, 'packages', packageId));
    const state = packageState(stateRoot, packageId);
    if (!state.current) continue;
    const record = requireRecord(state.current, 'REMOTE_STATE_INVALID');
    const root = path.join(stateRoot, 'packages', packageId, 'versions', record.dir);
    verifyTree(root, readJson(`${root}.files.json`, {}));
    list.push(entryFor(stateRoot, packageId, record));
  }
  return list;
}

async function offers(stateRoot, trust) {
  const names = trust.offersMirror ? [trust.offersMirror] : Object.keys(trust.mirrors);
  let last = new ManagerError('REMOTE_MIRROR_UNKNOWN');
  for (const mirror of names) {
    try {
      const { catalogue } = await fetchCatalogue(trust, mirror);
      const packages = [];
      for (const entry of catalogue.packages) {
        if (!entry || !validPackageId(entry.packageId) || !trust.packages.has(entry.packageId)) continue;
        const versions = (Array.isArray(entry.versions) ? entry.versions : [])
          .filter((v) => v && validVersion(v.version)).map((v) => ({ version: v.version, size: v.size }));
        const state = packageState(stateRoot, entry.packageId);
        packages.push({
          packageId: entry.packageId,
          title: typeof entry.title === 'string' ? entry.title : entry.packageId,
          versions,
          installed: {
            current: state.current?.version ?? null,
            previous: state.previous?.version ?? null,
            staged: state.staged?.version ?? null,
          },
        });
      }
      return { mirror, packages };
    } catch (error) {
      last = error;
    }
  }
  throw last;
}

async function download(url, file, size, cancelFile) {
  const response = await get(url);
  if (response.statusCode === 404) { response.resume(); fail('REMOTE_ARCHIVE_NOT_FOUND'); }
  if (response.statusCode !== 200) { response.resume(); fail('REMOTE_DOWNLOAD_FAILED', `status ${response.statusCode}`); }
  const cancelled = () => Boolean(cancelFile) && fs.existsSync(cancelFile);
  const fd = fs.openSync(file, 'wx', 0o600);
  let received = 0;
  try {
    await new Promise((resolve, reject) => {
      const stop = (error) => { clearInterval(poll); reject(error); response.destroy(); };
      // A stalled mirror sends no chunk to look for the cancel file between.
      const poll = setInterval(() => { if (cancelled()) stop(new ManagerError('REMOTE_CANCELLED')); }, 50);
      response.on('data', (chunk) => {
        if (cancelled()) return stop(new ManagerError('REMOTE_CANCELLED'));
        received += chunk.length;
        if (received > size) return stop(new ManagerError('REMOTE_ARCHIVE_INTEGRITY', 'larger than listed'));
        fs.writeSync(fd, chunk);
        process.stderr.write(`REMOTE_PROGRESS ${received} ${size}\n`);
        return undefined;
      });
      response.on('end', () => { clearInterval(poll); resolve(); });
      response.on('error', (error) => { clearInterval(poll); reject(new ManagerError('REMOTE_DOWNLOAD_FAILED', String(error))); });
      response.on('aborted', () => { clearInterval(poll); reject(new ManagerError('REMOTE_DOWNLOAD_FAILED', 'aborted')); });
    });
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  if (cancelled()) fail('REMOTE_CANCELLED');
  if (received !== size) fail('REMOTE_ARCHIVE_INTEGRITY', 'size differs');
}

async function install(stateRoot, trust, options) {
  const packageId = options['package-id'];
  const version = options.version;
  if (!validPackageId(packageId) || !validVersion(version) || !trust.packages.has(packageId)) fail('REMOTE_SELECTION_INVALID');
  const cancelFile = options['cancel-file'];
  const phase = (name) => process.stderr.write(`REMOTE_PHASE ${name}\n`);
  phase('catalog');
  const { base, catalogue } = await fetchCatalogue(trust, options.mirror);
  const listed = catalogueVersion(catalogue, packageId, version);
  const tmp = privateDir(path.join(stateRoot, 'tmp'));
  const part = path.join(tmp, `${randomUUID()}.part`);
  const dir = randomUUID();
  const versions = privateDir(path.join(stateRoot, 'packages', packageId, 'versions'));
  const staging = path.join(tmp, dir);
  try {
    phase('downloading');
    await download(`${base}${listed.archive}`, part, listed.size, cancelFile);
    phase('verifying');
    const bytes = fs.readFileSync(part);
    if (sha256(bytes) !== listed.sha256) fail('REMOTE_ARCHIVE_INTEGRITY');
    const files = extract(tarEntries(bytes), staging);
    sourceNames(packageId, staging);
    phase('committing');
    if (cancelFile && fs.existsSync(cancelFile)) fail('REMOTE_CANCELLED');
    writeDurable(path.join(versions, `${dir}.files.json`), `${JSON.stringify(files)}\n`);
    fs.renameSync(staging, path.join(versions, dir));
    fsyncPath(versions);
  } finally {
    fs.rmSync(part, { force: true });
    fs.rmSync(staging, { recursive: true, force: true });
  }
  const state = packageState(stateRoot, packageId);
  const record = { version, dir };
  // A package the desktop does not have running becomes current at once;
  // an update of a running one waits for "promote".
  const current = !state.current || options['repair-after-drain'] === 'yes';
  if (current) {
    saveState(stateRoot, packageId, { current: record, previous: state.current ?? state.previous ?? null, staged: null });
  } else {
    saveState(stateRoot, packageId, { ...state, staged: record });
  }
  return withVersion(stateRoot, packageId, record, !current);
}

function requirePackage(options) {
  const packageId = options['package-id'];
  if (!validPackageId(packageId)) fail('REMOTE_SELECTION_INVALID');
  return packageId;
}

function commit(stateRoot, verb, packageId) {
  const state = packageState(stateRoot, packageId);
  if (verb === 'check-promote') return withVersion(stateRoot, packageId, requireRecord(state.staged, 'REMOTE_NOTHING_STAGED'), true);
  if (verb === 'check-rollback') return withVersion(stateRoot, packageId, requireRecord(state.previous, 'REMOTE_NO_PREVIOUS_VERSION'), false);
  if (verb === 'promote') {
    const staged = requireRecord(state.staged, 'REMOTE_NOTHING_STAGED');
    saveState(stateRoot, packageId, { current: staged, previous: state.current, staged: null });
    return { packageId, version: staged.version, promoted: true };
  }
  const previous = requireRecord(state.previous, 'REMOTE_NO_PREVIOUS_VERSION');
  saveState(stateRoot, packageId, { current: previous, previous: state.current, staged: state.staged });
  return { packageId, version: previous.version, rolledBack: true };
}

async function main() {
  const { verb, options } = parseArgs(process.argv.slice(2));
  const stateRoot = options['state-root'];
  if (!stateRoot || !path.isAbsolute(stateRoot) || !options['trust-config']) fail('REMOTE_ARGUMENTS_INVALID');
  checkPrivateDirectory(stateRoot);
  const trust = readTrust(options['trust-config']);
  takeLock(stateRoot);
  privateDir(path.join(stateRoot, 'packages'));
  sweepLeftovers(stateRoot, options['cancel-file']);
  switch (verb) {
    case 'resolve':
      for (const packageId of installedIds(stateRoot)) pruneVersions(stateRoot, packageId);
      return resolve(stateRoot);
    case 'offers': return offers(stateRoot, trust);
    case 'install': {
      const result = await install(stateRoot, trust, options);
      pruneVersions(stateRoot, result.packageId);
      return result;
    }
    case 'check-promote':
    case 'promote':
    case 'check-rollback':
    case 'rollback': {
      const packageId = requirePackage(options);
      const result = commit(stateRoot, verb, packageId);
      if (!verb.startsWith('check-')) pruneVersions(stateRoot, packageId);
      return result;
    }
    default: return fail('REMOTE_VERB_UNKNOWN');
  }
}

try {
  const result = await main();
  process.stdout.write(`${JSON.stringify(result)}\n`);
  process.exitCode = 0;
} catch (error) {
  const code = error instanceof ManagerError ? error.code : 'REMOTE_INTERNAL';
  if (!(error instanceof ManagerError) || error.message !== code) process.stderr.write(`remote-package-manager: ${error?.message ?? error}\n`);
  process.stderr.write(`REMOTE_ERROR ${code}\n`);
  process.exitCode = 1;
}
