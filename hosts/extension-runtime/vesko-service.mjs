// The runtime host's worker service: reads the runtime manifest of worker
// modules (dsh-worker-module.yaml, passed as "--runtime-manifest") and runs
// one job of a listed module in a worker thread of its own, from the entry
// the manifest names, under the module's time and heap bounds. The host
// keeps answering frames while a job runs; a job past its bounds is given
// up and its thread terminated.
//
// The manifest is a small fixed YAML shape (comments, "version: 1" and a
// list of "modules" with scalar members); anything else refuses the whole
// file, so the host never starts with a half-read list.
import { readFileSync } from 'node:fs';
import { Worker } from 'node:worker_threads';

const ENTRIES = new Map([['ordinary-worker.mjs', 'ordinary'], ['feed-owner-worker.mjs', 'feed-owner']]);
const BUNDLE_NAME = /^[a-z][a-z0-9-]*\.mjs$/;
const MODULE_KEYS = ['name', 'owner', 'entry', 'module', 'timeoutMs', 'heapMb'];

export class WorkerManifestError extends Error {}

function scalar(text) {
  return /^[1-9][0-9]{0,8}$/.test(text) ? Number(text) : text;
}

export function parseWorkerManifest(text) {
  const fail = (line, why) => {
    throw new WorkerManifestError(`dsh-worker-module.yaml${line > 0 ? ` line ${line}` : ''}: ${why}`);
  };
  let version = null;
  let modules = null;
  let current = null;
  text.split('\n').forEach((raw, index) => {
    const line = index + 1;
    const content = raw.replace(/\s+$/, '');
    if (content === '' || /^\s*#/.test(content)) return;
    let match;
    if ((match = /^([A-Za-z]+):(?: (.+))?$/.exec(content))) {
      current = null;
      if (match[1] === 'version' && match[2] !== undefined && version === null) version = scalar(match[2]);
      else if (match[1] === 'modules' && match[2] === undefined && modules === null) modules = [];
      else fail(line, `unexpected "${match[1]}"`);
    } else if (modules !== null && (match = /^ {2}- ([A-Za-z]+): (.+)$/.exec(content))) {
      current = {};
      modules.push(current);
      current[match[1]] = scalar(match[2]);
    } else if (current && (match = /^ {4}([A-Za-z]+): (.+)$/.exec(content)) && !Object.hasOwn(current, match[1])) {
      current[match[1]] = scalar(match[2]);
    } else {
      fail(line, 'not part of the manifest\'s shape');
    }
  });
  if (version !== 1) fail(0, 'version must be 1');
  if (!modules || modules.length === 0) fail(0, 'no modules');
  const byName = new Map();
  for (const module of modules) {
    const keys = Object.keys(module).sort();
    if (keys.join() !== [...MODULE_KEYS].sort().join()) fail(0, `a module must have exactly ${MODULE_KEYS.join(', ')}`);
    if (typeof module.name !== 'string' || byName.has(module.name)) fail(0, `module name ${module.name} invalid or repeated`);
    if (!ENTRIES.has(module.entry)) fail(0, `${module.name}: unknown entry ${module.entry}`);
    if (typeof module.module !== 'string' || !BUNDLE_NAME.test(module.module)) fail(0, `${module.name}: module invalid`);
    if (typeof module.owner !== 'string') fail(0, `${module.name}: owner invalid`);
    if (typeof module.timeoutMs !== 'number' || typeof module.heapMb !== 'number') fail(0, `${module.name}: bounds invalid`);
    byName.set(module.name, Object.freeze({ ...module }));
  }
  return byName;
}

// `bundleUrl` is the folder the entries and modules are read from.
export function createWorkerService(manifestPath, bundleUrl) {
  const modules = parseWorkerManifest(readFileSync(manifestPath, 'utf8'));
  for (const module of modules.values()) readFileSync(new URL(module.module, bundleUrl));

  // Resolves with the result's JSON text; rejects when the module is
  // unknown, fails, or passes its bounds.
  function run(name, input) {
    const module = modules.get(name);
    if (!module) return Promise.reject(new Error(`no worker module ${name}`));
    return new Promise((resolve, reject) => {
      const worker = new Worker(new URL(module.entry, bundleUrl), {
        workerData: { entry: ENTRIES.get(module.entry), module: module.module, input },
        resourceLimits: { maxOldGenerationSizeMb: module.heapMb },
        // Standard output carries the frames: nothing of the worker's may reach it.
        stdout: true,
      });
      worker.stdout.resume();
      let settled = false;
      const settle = (error, text) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (error) reject(error);
        else resolve(text);
      };
      const timer = setTimeout(() => {
        settle(new Error(`${name} took more than ${module.timeoutMs} ms`));
        worker.terminate();
      }, module.timeoutMs);
      worker.once('message', (text) => settle(null, text));
      worker.once('error', (error) => settle(error));
      worker.once('exit', (code) => settle(new Error(`${name} worker exited with ${code}`)));
    });
  }

  return { run, owner: (name) => modules.get(name)?.owner ?? null };
}
