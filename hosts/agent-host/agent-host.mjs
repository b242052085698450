// The agent host: started by ostrel-desktop with "--stdio" (see host.mjs).
// The desktop verified this file and worker.mjs against the runtime folder's
// manifest; the modules beside them are held to the same manifest here,
// before any of their code runs.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

const MODULES = ['host.mjs', 'protocol.mjs', 'conversations.mjs', 'context.mjs', 'runs.mjs', 'tools.mjs',
  'services.mjs', 'tabra-tasks.mjs', 'earlier-store.mjs', 'worker.mjs', 'schema.sql', 'zip.mjs', 'docx.mjs',
  'task-sources.mjs', 'task-skills.mjs', 'task-jobs.mjs', 'task-candidates.mjs', 'task-changes.mjs',
  'task-verifier.mjs', 'task-agent.mjs', 'task-store.mjs', 'conversion.mjs', 'craft.mjs',
  'mcp-tools.mjs', 'site-tools.mjs', 'connector-keys.mjs', 'model-calls.mjs'];

function verified() {
  try {
    const { files } = JSON.parse(readFileSync(new URL('./manifest.json', import.meta.url), 'utf8'));
    return MODULES.every((name) => typeof files[name] === 'string'
      && createHash('sha256').update(readFileSync(new URL(`./${name}`, import.meta.url))).digest('hex') === files[name]);
  } catch {
    return false;
  }
}

if (!verified()) {
  process.stderr.write('agent-host: the runtime folder does not match its manifest\n');
  process.exit(70);
}
await import('./host.mjs');
