// Lays out a runtime bundle: every file the desktop verifies, the host
// script and protocol schema of this directory, the node that runs them,
// manifests for the official applications, and manifest.json with each
// file's SHA-256.
//   node make-bundle.mjs <resource dir> --target <triple> [--host <script>]
//                        [--node <binary>] [--no-optional]
import { createHash } from 'node:crypto';
import { copyFileSync, linkSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const BUNDLE_FILES = [
  'tabra-proofread/manifest.json', 'tabra-proofread/SKILL.md', 'tabra-format/manifest.json', 'tabra-format/SKILL.md',
  'tabra-template/manifest.json', 'tabra-template/SKILL.md', 'tabra-conversion/manifest.json',
  'tabra-conversion/SKILL.md', 'tabra-translation/manifest.json', 'tabra-rewrite/manifest.json',
  'tabra-translation/SKILL.md', 'tabra-rewrite/SKILL.md', 'press/manifest.json', 'press/SKILL.md',
  'press/resources.json', 'node', 'vesko-host.mjs', 'vesko-service.mjs', 'remote-package-manager.mjs',
  'official-distribution.json', 'ordinary-worker.mjs', 'user-resource-provider.mjs', 'user-mcp-worker.mjs',
  'user-mcp-provider.mjs', 'ostrel-native-host', 'feed-owner-worker.mjs', 'worker.mjs', 'dsh-worker-module.yaml',
  'note-surface-provider.mjs', 'reader-surface-provider.mjs', 'document-graph-provider.mjs',
  'document-graph/manifest.json', 'canvas-file-editor-provider.mjs', 'sheet-file-editor-provider.mjs',
  'canvas/manifest.json', 'canvas/file-editor.json', 'sheet/manifest.json', 'sheet/file-editor.json',
  'worktable-surface-provider.mjs', 'feed-surface-provider.mjs', 'feed-article-worker.mjs', 'feed/manifest.json',
  'edgeone-provider.mjs', 'edgeone/manifest.json', 'edgeone/README.md', 'account-management-provider.mjs',
  'account-management/manifest.json', 'account-management/README.md', 'web-capture-provider.mjs',
  'web-capture-extractor-worker.mjs', 'vesko-desktop-v1.schema.json', 'note/manifest.json', 'reader/manifest.json',
  'worktable/manifest.json', 'web-clipper/manifest.json', 'web-clipper/README.md', 'craft-wechat/manifest.json',
  'craft-wechat/SKILL.md', 'craft-wechat/resources/editorial-article.json', 'craft-xiaohongshu/manifest.json',
  'craft-xiaohongshu/SKILL.md', 'craft-xiaohongshu/resources/magazine-note.json', 'craft/manifest.json',
  'craft/SKILL.md', 'craft/resources/x-build-in-public.json',
];

const OPTIONAL = ['press/', 'craft/', 'craft-wechat/', 'craft-xiaohongshu/'];

const APPLICATIONS = {
  'reader/manifest.json': ['ostrel.reader', 'ostrel.reader.surface.reader', 'reader'],
  'worktable/manifest.json': ['ostrel.worktable', 'ostrel.worktable.surface.worktable', 'worktable'],
  'feed/manifest.json': ['ostrel.feed', 'ostrel.feed.surface.feed', 'feed'],
  'note/manifest.json': ['ostrel.note', 'ostrel.note.surface.note', 'note'],
};

const here = dirname(fileURLToPath(import.meta.url));

export function makeBundle(resourceDir, { target, host, node = process.execPath, optional = true }) {
  const runtime = join(resourceDir, 'runtime');
  rmSync(runtime, { recursive: true, force: true });
  mkdirSync(runtime, { recursive: true });
  const files = {};
  for (const name of BUNDLE_FILES) {
    if (!optional && OPTIONAL.some((p) => name.startsWith(p))) continue;
    const path = join(runtime, name);
    mkdirSync(dirname(path), { recursive: true });
    if (name === 'node') {
      const real = realpathSync(node);
      try {
        linkSync(real, path);
      } catch {
        copyFileSync(real, path);
      }
    } else if (name === 'vesko-host.mjs') {
      copyFileSync(host ?? join(here, 'vesko-host.mjs'), path);
    } else if (name === 'vesko-desktop-v1.schema.json') {
      copyFileSync(join(here, 'vesko-desktop-v1.schema.json'), path);
    } else if (APPLICATIONS[name]) {
      const [packageId, contributionId, surfaceId] = APPLICATIONS[name];
      writeFileSync(path, JSON.stringify({ packageId, contributionId, surfaceId }) + '\n');
    } else {
      writeFileSync(path, `${name}\n`);
    }
    files[name] = createHash('sha256').update(readFileSync(path)).digest('hex');
  }
  const manifest = { buildVersion: '0.1.1', target, optionalExtensionsBundled: optional, files };
  writeFileSync(join(runtime, 'manifest.json'), JSON.stringify(manifest, null, 2) + '\n');
  return runtime;
}

if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const out = args.shift();
  const options = { target: undefined, optional: true };
  while (args.length) {
    const flag = args.shift();
    if (flag === '--target') options.target = args.shift();
    else if (flag === '--host') options.host = args.shift();
    else if (flag === '--node') options.node = args.shift();
    else if (flag === '--no-optional') options.optional = false;
    else throw new Error(`unknown option ${flag}`);
  }
  if (!out || !options.target) {
    process.stderr.write('usage: make-bundle.mjs <resource dir> --target <triple> [--host <script>]\n');
    process.exit(64);
  }
  makeBundle(out, options);
}
