// The instructions of the task skills, read from the runtime folder this
// host runs from ("<skill>/SKILL.md"). A skill whose file is missing, too
// large or still the bundle's placeholder (a file that holds only its own
// name) is absent: the task runs on its built-in prompt and says so in its
// events, never fails for it.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SKILL_BYTES = 64 * 1024;
const RUNTIME = dirname(fileURLToPath(import.meta.url));

// The skill that guides each kind of work.
export const SKILL_OF = {
  proofread: 'tabra-proofread',
  format: 'tabra-format',
  revision: 'tabra-rewrite',
  rewrite: 'tabra-rewrite',
  translation: 'tabra-translation',
  template: 'tabra-template',
  conversion: 'tabra-conversion',
  craft: 'craft',
};

// { skill, text } with text null when the skill is absent.
export function loadSkill(kind, root = RUNTIME) {
  const skill = SKILL_OF[kind] ?? null;
  if (!skill) return { skill: null, text: null };
  const name = `${skill}/SKILL.md`;
  let text;
  try {
    const bytes = readFileSync(join(root, skill, 'SKILL.md'));
    if (bytes.length > SKILL_BYTES) return { skill, text: null };
    text = bytes.toString('utf8').trim();
  } catch {
    return { skill, text: null };
  }
  if (text === '' || text === name) return { skill, text: null };
  return { skill, text };
}
