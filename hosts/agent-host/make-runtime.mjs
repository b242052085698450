// Lays out the agent host's files in a runtime folder and lists their
// SHA-256 in its manifest.json: node copied as a regular file, the native
// host, this directory's scripts, and the other runtime files. Entries that
// an existing manifest lists for other files are kept.
//   node make-runtime.mjs <resource dir> --target <triple> --native <path>
//                         [--node <binary>] [--host <script>] [--no-optional] [--link]
import { createHash } from 'node:crypto';
import {
  chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export const RUNTIME_FILES = [
  'node', 'package.json', 'agent-host.mjs', 'remote-package-manager.mjs', 'official-distribution.json',
  'vesko-service.mjs', 'craft-content-runtime.mjs', 'craft-skia.node', 'craft-font.otf', 'craft-font-LICENSE',
  'craft-serif.otf', 'craft-serif-LICENSE', 'worker.mjs', 'example-worker.mjs', 'ostrel-native-host',
  'schema.sql', 'edgeone-sdk-worker.mjs',
];

// Files that belong to other parts of the runtime keep what is there, or a
// marker naming them when nothing is.
function placeholder(name) {
  return `${name}\n`;
}

export function makeRuntime(resourceDir, { target, native, node = process.execPath, host, optional = true, link = false }) {
  const runtime = join(resourceDir, 'runtime');
  mkdirSync(runtime, { recursive: true });
  const manifestPath = join(runtime, 'manifest.json');
  const previous = existsSync(manifestPath) ? JSON.parse(readFileSync(manifestPath, 'utf8')) : {};
  const files = { ...(previous.files ?? {}) };
  const write = (name, make) => {
    const path = join(runtime, name);
    rmSync(path, { force: true });
    make(path);
    files[name] = createHash('sha256').update(readFileSync(path)).digest('hex');
  };
  for (const name of RUNTIME_FILES) {
    const optionalFile = name.startsWith('craft-');
    if (optionalFile && !optional) {
      rmSync(join(runtime, name), { force: true });
      delete files[name];
      continue;
    }
    if (name === 'node' || name === 'ostrel-native-host') {
      write(name, (path) => {
        const source = realpathSync(name === 'node' ? node : native);
        // A hard link is a regular file too; tests use it to save the copy.
        try {
          if (!link) throw new Error('copy');
          linkSync(source, path);
        } catch {
          copyFileSync(source, path);
          chmodSync(path, 0o755);
        }
      });
    } else if (name === 'agent-host.mjs') {
      write(name, (path) => copyFileSync(host ?? join(here, 'agent-host.mjs'), path));
    } else if (name === 'worker.mjs') {
      write(name, (path) => copyFileSync(join(here, 'worker.mjs'), path));
    } else if (name === 'package.json') {
      write(name, (path) => writeFileSync(path, '{"type":"module"}\n'));
    } else if (name === 'schema.sql') {
      write(name, (path) => copyFileSync(join(here, 'schema.sql'), path));
    } else if (!existsSync(join(runtime, name)) || !files[name]) {
      write(name, (path) => writeFileSync(path, placeholder(name)));
    }
  }
  const manifest = {
    ...previous, buildVersion: '0.1.1', target, optionalExtensionsBundled: optional, files,
  };
  writeFileSync(manifestPath, JSON.stringify(manifest, null, 2) + '\n');
  return runtime;
}

if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const out = args.shift();
  const options = { optional: true };
  while (args.length) {
    const flag = args.shift();
    if (flag === '--target') options.target = args.shift();
    else if (flag === '--native') options.native = args.shift();
    else if (flag === '--node') options.node = args.shift();
    else if (flag === '--host') options.host = args.shift();
    else if (flag === '--no-optional') options.optional = false;
    else if (flag === '--link') options.link = true;
    else throw new Error(`unknown option ${flag}`);
  }
  if (!out || !options.target || !options.native) {
    process.stderr.write('usage: make-runtime.mjs <resource dir> --target <triple> --native <path>\n');
    process.exit(64);
  }
  makeRuntime(out, options);
}
