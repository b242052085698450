// Crafts the agent makes: a small web artifact (an HTML entry page, with a
// Markdown and a JSON companion when given) put together from the model's
// "craft_page" call. The host keeps nothing: the craft travels whole in the
// tool's output, which the conversation's events show, and the window
// delivers it into the craft library ("craft_save_delivery"). Each text is
// bounded so the whole craft fits the event that carries it.
import { randomUUID } from 'node:crypto';

import { loadSkill } from './task-skills.mjs';

export const CRAFT_TEXT_CHARS = 12_000;
const TITLE_CHARS = 200;

// The craft skill's instructions when the runtime folder holds them.
export const craftSkill = (root) => loadSkill('craft', root);

export function craftPage(args) {
  const html = typeof args.html === 'string' ? args.html : '';
  if (html.trim() === '' || !/<[a-z!]/i.test(html)) return { error: 'craft_html_invalid' };
  const title = typeof args.title === 'string' && args.title.trim() !== '' ? args.title.trim().slice(0, TITLE_CHARS) : 'Craft';
  const files = [{ name: 'index.html', text: html }];
  if (typeof args.markdown === 'string' && args.markdown !== '') files.push({ name: 'content.md', text: args.markdown });
  if (typeof args.data === 'string' && args.data !== '') {
    try {
      JSON.parse(args.data);
    } catch {
      return { error: 'craft_data_invalid' };
    }
    files.push({ name: 'data.json', text: args.data });
  }
  if (files.reduce((n, f) => n + f.text.length, 0) > CRAFT_TEXT_CHARS) return { error: 'resource_limit' };
  return { craft: { artifactId: randomUUID(), revision: 1, title, files } };
}
