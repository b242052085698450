// Checks the HTTPS fake's chat-completions stream against the official
// `openai` npm client, so the fake speaks what real clients parse. The
// package lives outside the tree (a test-only folder given as the first
// argument); without it the check is skipped.
//
// usage: node openai_client_check.mjs [folder with node_modules/openai]
// (default: $OSTREL_OPENAI_CLIENT_DIR); exit status 77 when skipped.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';

const folder = process.argv[2] ?? process.env.OSTREL_OPENAI_CLIENT_DIR;
if (!folder || !fs.existsSync(path.join(folder, 'node_modules', 'openai'))) {
  console.log('SKIP: no openai package');
  process.exit(77);
}
const here = path.dirname(new URL(import.meta.url).pathname);
const fakeScript = path.join(here, '..', '..', '..', 'platform', 'network', 'tests', 'https_fake.mjs');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-openai-'));
const fake = spawn(process.execPath, [fakeScript, dir], { stdio: ['pipe', 'pipe', 'inherit'] });
const port = await new Promise((resolve) => {
  fake.stdout.once('data', (d) => resolve(JSON.parse(d.toString()).port));
});

const chunk = (delta, extra = {}) => `data: ${JSON.stringify({
  id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model: 'gpt-4o-2024-08-06',
  choices: [{ index: 0, delta, finish_reason: null }], ...extra,
})}\n\n`;
const stream = [
  ': keep-alive\n\n',
  chunk({ role: 'assistant', content: '' }),
  chunk({ content: 'H\u00e9llo' }),
  chunk({ tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'read_file', arguments: '{"pa' } }] }),
  chunk({ tool_calls: [{ index: 0, function: { arguments: 'th":1}' } }] }),
  `data: ${JSON.stringify({ id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1,
    model: 'gpt-4o-2024-08-06', choices: [], usage: { prompt_tokens: 11, completion_tokens: 3, total_tokens: 14 } })}\n\n`,
  'data: [DONE]\n\n',
];
// Split at odd places, inside "data:" and inside the two-byte character.
const bytes = Buffer.from(stream.join(''));
const cuts = [3, 9, 40, 41, 200, bytes.indexOf(Buffer.from('\u00e9')) + 1, 333].sort((a, b) => a - b);
const chunks = [];
let from = 0;
for (const c of [...cuts, bytes.length]) {
  chunks.push({ base64: bytes.subarray(from, c).toString('base64'), delayMs: 5 });
  from = c;
}
fs.writeFileSync(path.join(dir, 'scenario.json'), JSON.stringify([{
  path: '/v1/chat/completions', response: { status: 200, headers: { 'content-type': 'text/event-stream' }, chunks },
}]));

process.env.NODE_EXTRA_CA_CERTS = path.join(dir, 'ca.pem');
const require = createRequire(path.join(folder, 'index.js'));
const https = require('node:https');
const { default: OpenAI } = await import(require.resolve('openai'));
const client = new OpenAI({
  apiKey: 'sk-test', baseURL: `https://localhost:${port}/v1`, maxRetries: 0,
  httpAgent: new https.Agent({ ca: fs.readFileSync(path.join(dir, 'ca.pem')) }),
});
const events = await client.chat.completions.create({
  model: 'gpt-4o', messages: [{ role: 'user', content: 'hi' }], stream: true,
  stream_options: { include_usage: true },
});
let text = '';
let args = '';
let usage = null;
let count = 0;
for await (const c of events) {
  count += 1;
  if (c.usage) usage = c.usage;
  for (const choice of c.choices) {
    if (choice.delta.content) text += choice.delta.content;
    for (const call of choice.delta.tool_calls ?? []) args += call.function?.arguments ?? '';
  }
}
assert.equal(text, 'H\u00e9llo');
assert.equal(args, '{"path":1}');
assert.deepEqual(usage, { prompt_tokens: 11, completion_tokens: 3, total_tokens: 14 });
assert.equal(count, 5);
const request = JSON.parse(fs.readFileSync(path.join(dir, 'requests.jsonl'), 'utf8').trim().split('\n')[0]);
assert.equal(request.path, '/v1/chat/completions');
fake.stdin.end();
console.log(`OK: ${count} chunks parsed by the openai client`);
