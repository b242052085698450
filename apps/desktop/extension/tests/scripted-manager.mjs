// A stand-in for the remote package manager in tests of how the desktop
// reads a run: it writes what <state root>/scenario.json says (per verb, or
// under "*"), {"stdout", "stderr", "code"}, and records its arguments in
// <state root>/args.json.
import fs from 'node:fs';
import path from 'node:path';

const [verb, ...rest] = process.argv.slice(2);
const root = rest[rest.indexOf('--state-root') + 1];
fs.writeFileSync(path.join(root, 'args.json'), JSON.stringify([verb, ...rest]));
const scenario = JSON.parse(fs.readFileSync(path.join(root, 'scenario.json'), 'utf8'));
const step = scenario[verb] ?? scenario['*'] ?? {};
if (step.stderr) process.stderr.write(step.stderr);
if (step.stdout) process.stdout.write(step.stdout);
process.exitCode = step.code ?? 0;
