// The person's own skills and plug-ins ("user-package." operations). A
// chosen .md skill, .zip package or folder is read once, checked (sizes,
// entry names that are single safe relative paths, no links, no special
// files) and copied into a staging folder; "commit" moves it into place and
// records it in the inventory. Nothing of a package is ever run: the host
// only reads, copies and lists its files.
//
// Layout under <data dir>/user-packages-v1: "inventory.json" (the installed
// packages, replaced atomically), "packages/<packageId>/" (their files) and
// ".staging/<previewId>/" (previews not yet committed). A crash leaves at
// most a staging folder or a package folder the inventory does not name;
// both are swept when the host starts.
import { createHash, randomUUID } from 'node:crypto';
import {
  constants, closeSync, fsyncSync, fstatSync, lstatSync, mkdirSync, openSync, readdirSync, readFileSync, readSync,
  renameSync, rmSync, writeSync,
} from 'node:fs';
import { basename, join } from 'node:path';
import { inflateRawSync } from 'node:zlib';
import { nowIso } from './clock.mjs';
import { recordTable } from './records.mjs';

export const MARKDOWN_LIMIT = 1048576;            // a single .md skill
export const ARCHIVE_LIMIT = 33554432;            // a .zip as chosen
export const CONTENT_LIMIT = 67108864;            // a package's files, unpacked
export const FILE_COUNT_LIMIT = 1000;
const DEPTH_LIMIT = 16;
const SEGMENT_BYTES = 255;
const PATH_BYTES = 1024;
const PREVIEWS_KEPT = 8;
const PACKAGES_LIMIT = 256;
const NAME_CHARS = 80;
const DESCRIPTION_CHARS = 400;

// A refusal with its code, answered to the desktop as an error reply.
export class CodedError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

// An agent-owner request as the desktop passes it on to an owner: the
// identity it added, then {request: {operation, input}}.
export const AGENT_OWNER_REQUEST = recordTable([
  { name: 'principalId', kind: 'string', required: true },
  { name: 'hostGeneration', kind: 'string', required: true },
  { name: 'workerDigest', kind: 'string', required: true },
  'request',
]);

const invalid = () => new CodedError('USER_PACKAGE_SOURCE_INVALID');
const tooLarge = () => new CodedError('USER_PACKAGE_LIMIT');

function fsyncDir(dir) {
  const fd = openSync(dir, 'r');
  try {
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
}

// Writes a file through a temporary beside it, flushed, then renamed over
// the old one: a reader sees the old file or the new one, never a part.
function writeDurable(dir, name, bytes) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const temp = join(dir, `.${name}.${process.pid}.${randomUUID()}.tmp`);
  const fd = openSync(temp, 'wx', 0o600);
  try {
    writeSync(fd, bytes);
    fsyncSync(fd);
  } catch (error) {
    closeSync(fd);
    rmSync(temp, { force: true });
    throw error;
  }
  closeSync(fd);
  renameSync(temp, join(dir, name));
  fsyncDir(dir);
}

// A JSON document holding one list under `key`, kept in memory and written
// whole through writeDurable on each change. A change whose save fails is
// undone in memory as well, so what the host answers is what is on disk.
// `label` names the document in the host's log lines; a failed save is
// refused with `storageCode`.
export function durableList(dir, name, key, label, storageCode) {
  function load() {
    try {
      const value = JSON.parse(readFileSync(join(dir, name), 'utf8'));
      if (value && Array.isArray(value[key])) return value;
    } catch (error) {
      if (error.code !== 'ENOENT') process.stderr.write(`vesko-host: ${label} unreadable: ${error.message}\n`);
    }
    return { [key]: [] };
  }

  const doc = load();

  function save() {
    try {
      writeDurable(dir, name, JSON.stringify(doc));
    } catch (error) {
      process.stderr.write(`vesko-host: ${label} not saved: ${error.message}\n`);
      throw new CodedError(storageCode);
    }
  }

  return {
    doc,
    save,
    // Runs `apply` and saves; when the save fails, `undo(result of apply)`
    // puts memory back before the refusal is thrown on.
    change(apply, undo) {
      const result = apply();
      try {
        save();
      } catch (error) {
        undo(result);
        throw error;
      }
      return result;
    },
  };
}

// ---- names ------------------------------------------------------------------

const utf8 = new TextDecoder('utf-8', { fatal: true });

// One relative path of a package: segments separated by "/", none empty,
// "." or "..", no backslash, drive colon, NUL or control character, within
// the byte limits.
export function safeRelativePath(name) {
  if (typeof name !== 'string' || name.length === 0) return null;
  if (Buffer.byteLength(name, 'utf8') > PATH_BYTES) return null;
  if (name.startsWith('/') || /[\\\u0000-\u001f\u007f]/.test(name) || /^[A-Za-z]:/.test(name)) return null;
  const segments = name.split('/');
  if (segments.length > DEPTH_LIMIT) return null;
  for (const segment of segments) {
    if (segment === '' || segment === '.' || segment === '..') return null;
    if (Buffer.byteLength(segment, 'utf8') > SEGMENT_BYTES) return null;
  }
  return segments.join('/');
}

// ---- zip --------------------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i += 1) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const S_IFMT = 0o170000;
const S_IFLNK = 0o120000;
const S_IFREG = 0o100000;
const S_IFDIR = 0o040000;

// The files of a zip archive, each checked before anything is unpacked:
// no zip64, no encryption, stored or deflated only, every name a safe
// relative path, no links, no special files, no name twice, sizes that
// add up within the limits and match what inflates.
export function readZip(bytes) {
  const min = 22;
  if (bytes.length < min) throw invalid();
  let end = -1;
  for (let at = bytes.length - min; at >= Math.max(0, bytes.length - min - 65535); at -= 1) {
    if (bytes.readUInt32LE(at) === 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end < 0) throw invalid();
  const count = bytes.readUInt16LE(end + 10);
  const directorySize = bytes.readUInt32LE(end + 12);
  const directoryAt = bytes.readUInt32LE(end + 16);
  if (count === 0xffff || directoryAt === 0xffffffff || bytes.readUInt16LE(end + 4) !== 0) throw invalid();
  if (directoryAt + directorySize > end) throw invalid();
  if (count > FILE_COUNT_LIMIT * 2) throw tooLarge();
  const files = [];
  const names = new Set();
  let total = 0;
  let at = directoryAt;
  for (let i = 0; i < count; i += 1) {
    if (at + 46 > end || bytes.readUInt32LE(at) !== 0x02014b50) throw invalid();
    const madeBy = bytes.readUInt8(at + 5);
    const flags = bytes.readUInt16LE(at + 8);
    const method = bytes.readUInt16LE(at + 10);
    const crc = bytes.readUInt32LE(at + 16);
    const packed = bytes.readUInt32LE(at + 20);
    const size = bytes.readUInt32LE(at + 24);
    const nameLength = bytes.readUInt16LE(at + 28);
    const extraLength = bytes.readUInt16LE(at + 30);
    const commentLength = bytes.readUInt16LE(at + 32);
    const external = bytes.readUInt32LE(at + 38);
    const localAt = bytes.readUInt32LE(at + 42);
    const next = at + 46 + nameLength + extraLength + commentLength;
    if (next > end) throw invalid();
    let name;
    try {
      name = utf8.decode(bytes.subarray(at + 46, at + 46 + nameLength));
    } catch {
      throw invalid();
    }
    at = next;
    if (flags & 0x1) throw invalid();
    if (packed === 0xffffffff || size === 0xffffffff || localAt === 0xffffffff) throw invalid();
    // Unix modes are in the high half when the archive was made on Unix.
    const mode = madeBy === 3 ? (external >>> 16) & S_IFMT : 0;
    if (mode === S_IFLNK) throw new CodedError('USER_PACKAGE_SOURCE_LINK');
    const directory = name.endsWith('/');
    if (mode !== 0 && mode !== S_IFREG && mode !== S_IFDIR) throw invalid();
    if (mode === S_IFDIR && !directory) throw invalid();
    const path = safeRelativePath(directory ? name.slice(0, -1) : name);
    if (path === null) throw invalid();
    if (directory) {
      if (size !== 0) throw invalid();
      continue;
    }
    if (method !== 0 && method !== 8) throw invalid();
    if (names.has(path)) throw invalid();
    names.add(path);
    total += size;
    if (files.length + 1 > FILE_COUNT_LIMIT || total > CONTENT_LIMIT) throw tooLarge();
    if (localAt + 30 > directoryAt || bytes.readUInt32LE(localAt) !== 0x04034b50) throw invalid();
    const dataAt = localAt + 30 + bytes.readUInt16LE(localAt + 26) + bytes.readUInt16LE(localAt + 28);
    if (dataAt + packed > directoryAt) throw invalid();
    const raw = bytes.subarray(dataAt, dataAt + packed);
    let content;
    try {
      content = method === 0 ? Buffer.from(raw) : inflateRawSync(raw, { maxOutputLength: Math.max(size, 1) });
    } catch {
      throw invalid();
    }
    if (content.length !== size || crc32(content) !== crc) throw invalid();
    files.push({ path, content });
  }
  // A file that is also the folder of another file.
  for (const { path } of files) {
    const parts = path.split('/');
    for (let i = 1; i < parts.length; i += 1) if (names.has(parts.slice(0, i).join('/'))) throw invalid();
  }
  return files;
}

// ---- folders ----------------------------------------------------------------

function readBounded(path, limit) {
  // Not through a link put in the place of what was looked at.
  const fd = openSync(path, constants.O_RDONLY | constants.O_NOFOLLOW);
  try {
    const stat = fstatSync(fd);
    if (!stat.isFile()) throw invalid();
    if (stat.size > limit) throw tooLarge();
    const buffer = Buffer.alloc(stat.size);
    let read = 0;
    while (read < stat.size) {
      const n = readSync(fd, buffer, read, stat.size - read, read);
      if (n === 0) break;
      read += n;
    }
    // A file that grew while it was read is refused, not cut.
    if (read !== stat.size || readSync(fd, Buffer.alloc(1), 0, 1, read) !== 0) throw invalid();
    return buffer;
  } finally {
    closeSync(fd);
  }
}

function readFolder(root) {
  const files = [];
  let total = 0;
  const walk = (dir, prefix, depth) => {
    if (depth > DEPTH_LIMIT) throw invalid();
    for (const entry of readdirSync(dir).sort()) {
      const full = join(dir, entry);
      const path = safeRelativePath(prefix ? `${prefix}/${entry}` : entry);
      if (path === null) throw invalid();
      const stat = lstatSync(full);
      if (stat.isSymbolicLink()) throw new CodedError('USER_PACKAGE_SOURCE_LINK');
      if (stat.isDirectory()) {
        walk(full, path, depth + 1);
      } else if (stat.isFile()) {
        total += stat.size;
        if (files.length + 1 > FILE_COUNT_LIMIT || total > CONTENT_LIMIT) throw tooLarge();
        files.push({ path, content: readBounded(full, CONTENT_LIMIT) });
      } else {
        throw invalid();
      }
    }
  };
  walk(root, '', 1);
  return files;
}

// ---- what a package is --------------------------------------------------------

function clip(text, chars) {
  const value = String(text).replace(/\s+/g, ' ').trim();
  return value.length > chars ? `${value.slice(0, chars - 1)}…` : value;
}

// name and description of a SKILL.md: its front matter, else its first
// heading and paragraph.
function describeSkill(text) {
  const found = {};
  const front = /^---\r?\n([\s\S]*?)\r?\n---\s*(\r?\n|$)/.exec(text);
  let body = text;
  if (front) {
    body = text.slice(front[0].length);
    for (const line of front[1].split(/\r?\n/)) {
      const match = /^(name|description):\s*(.*)$/.exec(line);
      if (match) found[match[1]] = match[2].replace(/^(['"])(.*)\1$/, '$2');
    }
  }
  if (!found.name) {
    const heading = /^#\s+(.+)$/m.exec(body);
    if (heading) found.name = heading[1];
  }
  if (!found.description) {
    const paragraph = body.split(/\r?\n\s*\r?\n/).map((p) => p.trim()).find((p) => p && !p.startsWith('#'));
    if (paragraph) found.description = paragraph;
  }
  return found;
}

// A package holds SKILL.md (a skill) or manifest.json (a plug-in) at its
// root; an archive or folder whose files all lie in one folder is read
// from inside it.
function classify(files, fallbackName) {
  let entries = files;
  const tops = new Set(files.map((f) => f.path.split('/')[0]));
  if (tops.size === 1 && files.every((f) => f.path.includes('/'))) {
    const [top] = tops;
    entries = files.map((f) => ({ path: f.path.slice(top.length + 1), content: f.content }));
    fallbackName = top;
  }
  const skill = entries.find((f) => f.path === 'SKILL.md');
  const manifest = entries.find((f) => f.path === 'manifest.json');
  let kind;
  let found = {};
  if (skill) {
    kind = 'skill';
    let text;
    try {
      text = utf8.decode(skill.content);
    } catch {
      throw invalid();
    }
    found = describeSkill(text);
  } else if (manifest) {
    kind = 'plugin';
    let value;
    try {
      value = JSON.parse(utf8.decode(manifest.content));
    } catch {
      throw invalid();
    }
    if (!value || typeof value !== 'object' || Array.isArray(value)) throw invalid();
    for (const key of ['displayName', 'name', 'title']) {
      if (!found.name && typeof value[key] === 'string') found.name = value[key];
    }
    if (typeof value.description === 'string') found.description = value.description;
  } else {
    throw invalid();
  }
  const name = clip(found.name || fallbackName, NAME_CHARS);
  if (!name) throw invalid();
  return { kind, name, description: clip(found.description ?? '', DESCRIPTION_CHARS), files: entries };
}

function digestOf(files) {
  const hash = createHash('sha256');
  for (const { path, content } of [...files].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))) {
    hash.update(`${path}\0${createHash('sha256').update(content).digest('hex')}\n`);
  }
  return `sha256:${hash.digest('hex')}`;
}

// The files of the chosen source, by what it is.
function readSource(selectedPath) {
  if (typeof selectedPath !== 'string' || !selectedPath.startsWith('/') || selectedPath.includes('\0')) throw invalid();
  let stat;
  try {
    stat = lstatSync(selectedPath);
  } catch {
    throw invalid();
  }
  if (stat.isSymbolicLink()) throw new CodedError('USER_PACKAGE_SOURCE_LINK');
  const base = basename(selectedPath);
  try {
    if (stat.isDirectory()) return { source: 'folder', ...classify(readFolder(selectedPath), base) };
    if (!stat.isFile()) throw invalid();
    const lower = base.toLowerCase();
    if (lower.endsWith('.md')) {
      const content = readBounded(selectedPath, MARKDOWN_LIMIT);
      const described = classify([{ path: 'SKILL.md', content }], base.slice(0, -3));
      return { source: 'markdown', ...described };
    }
    if (lower.endsWith('.zip')) {
      return { source: 'zip', ...classify(readZip(readBounded(selectedPath, ARCHIVE_LIMIT)), base.slice(0, -4)) };
    }
  } catch (error) {
    if (error instanceof CodedError) throw error;
    throw invalid();
  }
  throw invalid();
}

// ---- the store --------------------------------------------------------------------

function publicEntry(entry) {
  return { ...entry };
}

export function createUserPackages(dataDir) {
  const root = join(dataDir, 'user-packages-v1');
  const packagesDir = join(root, 'packages');
  const stagingDir = join(root, '.staging');
  const previews = new Map(); // previewId -> { kind, name, description, source, fileCount, byteSize, digest }

  const stored = durableList(root, 'inventory.json', 'packages', 'user packages', 'USER_PACKAGE_STORAGE_UNAVAILABLE');
  const inventory = stored.doc;

  // What an earlier run left half done.
  rmSync(stagingDir, { recursive: true, force: true });
  try {
    const known = new Set(inventory.packages.map((p) => p.packageId));
    for (const name of readdirSync(packagesDir)) {
      if (!known.has(name)) rmSync(join(packagesDir, name), { recursive: true, force: true });
    }
  } catch {
    // no packages yet
  }

  function stage(previewId, files) {
    const dir = join(stagingDir, previewId);
    const made = new Set();
    for (const { path, content } of files) {
      const parts = path.split('/');
      for (let i = 1; i < parts.length; i += 1) {
        const sub = join(dir, ...parts.slice(0, i));
        if (!made.has(sub)) {
          mkdirSync(sub, { recursive: true, mode: 0o700 });
          made.add(sub);
        }
      }
      mkdirSync(dir, { recursive: true, mode: 0o700 });
      const fd = openSync(join(dir, ...parts), 'wx', 0o600);
      try {
        writeSync(fd, content);
        fsyncSync(fd);
      } finally {
        closeSync(fd);
      }
    }
    for (const sub of [...made].reverse()) fsyncDir(sub);
    fsyncDir(dir);
  }

  function dropPreview(previewId) {
    previews.delete(previewId);
    rmSync(join(stagingDir, previewId), { recursive: true, force: true });
  }

  const id = (input, key) => {
    if (!input || typeof input !== 'object' || typeof input[key] !== 'string' || !/^[0-9a-f-]{36}$/.test(input[key])) {
      throw new CodedError('USER_PACKAGE_INPUT_INVALID');
    }
    return input[key];
  };

  function findPackage(packageId) {
    const found = inventory.packages.find((p) => p.packageId === packageId);
    if (!found) throw new CodedError('USER_PACKAGE_NOT_FOUND');
    return found;
  }

  return {
    'user-package.preview': (input) => {
      if (!input || typeof input !== 'object' || Object.keys(input).length !== 1) throw invalid();
      const read = readSource(input.selectedPath);
      const previewId = randomUUID();
      const byteSize = read.files.reduce((sum, f) => sum + f.content.length, 0);
      const preview = {
        previewId, kind: read.kind, name: read.name, description: read.description, source: read.source,
        fileCount: read.files.length, byteSize, digest: digestOf(read.files),
      };
      try {
        stage(previewId, read.files);
      } catch (error) {
        rmSync(join(stagingDir, previewId), { recursive: true, force: true });
        process.stderr.write(`vesko-host: user package not staged: ${error.message}\n`);
        throw new CodedError('USER_PACKAGE_STORAGE_UNAVAILABLE');
      }
      previews.set(previewId, preview);
      while (previews.size > PREVIEWS_KEPT) dropPreview(previews.keys().next().value);
      return { ...preview, installed: inventory.packages.some((p) => p.name === preview.name) };
    },
    'user-package.commit': (input) => {
      const previewId = id(input, 'previewId');
      // A commit repeated after a restart (the desktop's retry) finds its
      // package already in place.
      const done = inventory.packages.find((p) => p.fromPreview === previewId);
      if (done) return { package: publicEntry(done) };
      const preview = previews.get(previewId);
      if (!preview) throw new CodedError('USER_PACKAGE_NOT_FOUND');
      if (inventory.packages.some((p) => p.name === preview.name)) throw new CodedError('USER_PACKAGE_EXISTS');
      if (inventory.packages.length >= PACKAGES_LIMIT) throw tooLarge();
      const packageId = randomUUID();
      try {
        mkdirSync(packagesDir, { recursive: true, mode: 0o700 });
        renameSync(join(stagingDir, previewId), join(packagesDir, packageId));
        fsyncDir(packagesDir);
      } catch (error) {
        process.stderr.write(`vesko-host: user package not installed: ${error.message}\n`);
        throw new CodedError('USER_PACKAGE_STORAGE_UNAVAILABLE');
      }
      previews.delete(previewId);
      const { previewId: _, ...rest } = preview;
      const entry = { packageId, ...rest, enabled: true, installedAt: nowIso(), fromPreview: previewId };
      stored.change(() => inventory.packages.push(entry), () => {
        inventory.packages.pop();
        rmSync(join(packagesDir, packageId), { recursive: true, force: true });
      });
      return { package: publicEntry(entry) };
    },
    'user-package.switch': (input) => {
      const packageId = id(input, 'packageId');
      if (typeof input.enabled !== 'boolean') throw new CodedError('USER_PACKAGE_INPUT_INVALID');
      const entry = findPackage(packageId);
      if (entry.enabled !== input.enabled) {
        stored.change(() => { entry.enabled = input.enabled; }, () => { entry.enabled = !input.enabled; });
      }
      return { package: publicEntry(entry) };
    },
    'user-package.discard': (input) => {
      if (input && typeof input === 'object' && 'previewId' in input) {
        const previewId = id(input, 'previewId');
        const had = previews.has(previewId);
        dropPreview(previewId);
        return { discarded: had };
      }
      const packageId = id(input, 'packageId');
      const at = inventory.packages.findIndex((p) => p.packageId === packageId);
      // Already gone (also when a repeated discard finds its own work done).
      if (at < 0) return { discarded: false, packageId };
      stored.change(() => inventory.packages.splice(at, 1), (removed) => inventory.packages.splice(at, 0, ...removed));
      // The inventory no longer names it; a folder left by a failure here
      // is swept at the next start.
      rmSync(join(packagesDir, packageId), { recursive: true, force: true });
      return { discarded: true, packageId };
    },
    'user-package.inventory': () => ({ packages: inventory.packages.map(publicEntry) }),
  };
}
