// A chat-completions provider on 127.0.0.1 that behaves like a model using
// tools. It answers a turn's first call with the tool calls of
// <dir>/plan.json ({"first": [{"name", "arguments"}, …]}), pages on with
// context_enumerate while the last page named a next cursor, and then
// answers in text built from what the tools returned: the documents and
// records read, quoted, the number of documents (or records) and pages
// listed, the aggregates, the directory listings, the feed items read with
// the vaults they may go to, the captures' outcomes and every refusal with
// its code. A plan's "answer", when given, is the text of every answer
// instead, and its "delayMs" holds each answer back that long; with
// "holdRest" true an answer's second piece waits until <dir>/release
// exists (removed as it goes), and "pieces" sends the first one in that
// many parts; with "answerBytes" N the answer is N bytes of a counted
// pattern (see longAnswer) in pieces of 64 KiB, streamed as the reader takes
// them, so a long answer is never held whole. GET
// /v1/models lists the models of <dir>/models.json once that file exists
// (without it the request is refused as a bad request); POST /search answers
// as the web-search service, with two results named after the query. Each request's body
// is appended to <dir>/requests.jsonl (a search with its Authorization header).
// GET /feeds/<name> serves <dir>/feeds/<name> once the test wrote it. It serves TLS with a self-signed
// certificate for the given host names (<dir>/cert.pem), prints
// {"port": N} once it listens and exits when standard input ends.
//
// usage: node model-provider-mock.mjs <dir> <host>...
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const dir = process.argv[2];
const hosts = process.argv.slice(3);
const keyFile = path.join(dir, 'key.pem');
const certFile = path.join(dir, 'cert.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', keyFile, '-out', certFile,
  '-days', '2', '-subj', '/CN=model provider mock',
  '-addext', `subjectAltName=${['IP:127.0.0.1', ...hosts.map((h) => `DNS:${h}`)].join(',')}`,
  '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: ['ignore', 'ignore', 'pipe'] });

function plan() {
  return JSON.parse(fs.readFileSync(path.join(dir, 'plan.json'), 'utf8'));
}

// The tool calls and their results since the user's last message, in order.
function toolRounds(messages) {
  let start = 0;
  messages.forEach((m, i) => { if (m.role === 'user') start = i + 1; });
  const calls = new Map();
  const rounds = [];
  for (const m of messages.slice(start)) {
    if (m.role === 'assistant' && Array.isArray(m.tool_calls)) {
      rounds.push([]);
      for (const c of m.tool_calls) calls.set(c.id, { name: c.function.name, arguments: JSON.parse(c.function.arguments) });
    } else if (m.role === 'tool') {
      const call = calls.get(m.tool_call_id);
      rounds[rounds.length - 1].push({ ...call, output: JSON.parse(m.content) });
    }
  }
  return rounds;
}

function nextCalls(messages) {
  const rounds = toolRounds(messages);
  if (rounds.length === 0) return plan().first;
  const pending = rounds[rounds.length - 1]
    .filter((r) => r.name === 'context_enumerate' && typeof r.output.nextCursor === 'string')
    .map((r) => ({ name: 'context_enumerate', arguments: { candidateId: r.arguments.candidateId, cursor: r.output.nextCursor } }));
  return pending;
}

function answerText(messages) {
  const results = toolRounds(messages).flat();
  const lines = [];
  let documents = 0;
  let pages = 0;
  let records = 0;
  let recordPages = 0;
  for (const r of results) {
    if (typeof r.output.error === 'string') {
      lines.push(`${r.name} ${JSON.stringify(r.arguments)} refused: ${r.output.error}`);
    } else if (r.name === 'context_read') {
      lines.push(`${r.output.name} says: "${r.output.text}"`);
    } else if (r.name === 'context_enumerate' && Array.isArray(r.output.records)) {
      records += r.output.records.length;
      recordPages += 1;
    } else if (r.name === 'context_enumerate') {
      documents += r.output.documents.length;
      pages += 1;
    } else if (r.name === 'context_read_object') {
      lines.push(`${r.arguments.objectRef} at ${r.output.revision} reads: ${r.output.text}`);
    } else if (r.name === 'context_aggregate') {
      lines.push(`${r.arguments.operation} is ${r.output.value} over ${r.output.rows} rows, `
        + `${r.output.numericRows} numeric, at ${r.output.revision}`);
    } else if (r.name === 'feed_read') {
      lines.push(`feed_read: "${r.output.title}" into ${r.output.captureTargets.map((t) => t.recentId).join(' ')}`);
    } else if (r.name === 'feed_capture') {
      lines.push(`feed_capture: ${r.output.status}`);
    } else if (r.name === 'directory_list') {
      lines.push(`${r.arguments.path} holds: ${r.output.output.trim()}`);
    } else if (r.name === 'directory_glob' || r.name === 'directory_grep') {
      lines.push(`${r.name} ${r.arguments.pattern} found: ${r.output.output.trim()}`);
    } else if (r.name === 'file_read') {
      lines.push(`${r.arguments.path} reads: ${r.output.text}`);
    } else if (r.name === 'file_write' || r.name === 'file_save') {
      lines.push(`${r.name} ${r.arguments.path}: ${r.output.bytes} bytes`);
    } else if (r.name === 'web_search') {
      lines.push(`search "${r.output.query}" found: ${r.output.results.map((x) => x.title).join(', ')}`);
    } else {
      lines.push(`${r.name}: ${JSON.stringify(r.output)}`);
    }
  }
  if (pages > 0) lines.push(`Listed ${documents} documents in ${pages} pages.`);
  if (recordPages > 0) lines.push(`Listed ${records} records in ${recordPages} pages.`);
  return lines.join('\n');
}

// Piece `i` of a long answer: its number in eight digits, then letters,
// `size` bytes in all, so any cut of the answer shows where it fell.
const LONG_PIECE = 65_536;
function longPiece(i, size = LONG_PIECE) {
  const head = String(i).padStart(8, '0');
  return (head + 'abcdefghijklmnopqrstuvwxyz'.repeat(Math.ceil(size / 26))).slice(0, size);
}

// Writes a long answer of `bytes` bytes, waiting whenever the reader is behind.
async function longAnswer(res, model, bytes) {
  const line = (e) => `data: ${JSON.stringify(e)}\n\n`;
  for (let i = 0, at = 0; at < bytes && !res.destroyed; i += 1, at += LONG_PIECE) {
    const delta = { ...(i === 0 ? { role: 'assistant' } : {}), content: longPiece(i, Math.min(LONG_PIECE, bytes - at)) };
    if (!res.write(line(chunk(model, delta)))) await new Promise((resolve) => res.once('drain', resolve));
  }
  if (res.destroyed) return;
  res.write(line(chunk(model, {}, 'stop')));
  res.write(line({ id: 'chatcmpl-mock', object: 'chat.completion.chunk', created: 1700000000, model, choices: [],
    usage: { prompt_tokens: 20, completion_tokens: 10, total_tokens: 30 } }));
  res.end('data: [DONE]\n\n');
}

function chunk(model, delta, finish = null) {
  return { id: 'chatcmpl-mock', object: 'chat.completion.chunk', created: 1700000000, model,
    choices: [{ index: 0, delta, finish_reason: finish }] };
}

function events(body) {
  const { model, messages } = body;
  const out = [];
  const calls = nextCalls(messages);
  if (calls.length > 0) {
    out.push(chunk(model, { role: 'assistant', tool_calls: calls.map((c, index) => ({
      index, id: `call-${messages.length}-${index}`, type: 'function',
      function: { name: c.name, arguments: JSON.stringify(c.arguments) },
    })) }));
    out.push(chunk(model, {}, 'tool_calls'));
  } else {
    const given = plan().answer;
    const text = typeof given === 'string' ? given : answerText(messages);
    // In two pieces, as a model streams; a plan's "pieces" cuts the first into that many.
    const half = Math.floor(text.length / 2);
    const pieces = Math.max(1, Math.floor(Number(plan().pieces)) || 1);
    const size = Math.max(1, Math.ceil(half / pieces));
    let at = 0;
    do {
      out.push(chunk(model, { ...(at === 0 ? { role: 'assistant' } : {}), content: text.slice(at, Math.min(at + size, half)) }));
      at += size;
    } while (at < half);
    out.push(chunk(model, { content: text.slice(half) }, 'stop'));
  }
  out.push({ id: 'chatcmpl-mock', object: 'chat.completion.chunk', created: 1700000000, model, choices: [],
    usage: { prompt_tokens: 20, completion_tokens: 10, total_tokens: 30 } });
  return out;
}

const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', () => {
    const text = Buffer.concat(parts).toString('utf8');
    // The search service's key is kept with its request, for the test to see which one came.
    const record = { path: req.url, body: text, ...(req.url === '/search' ? { authorization: req.headers.authorization ?? null } : {}) };
    fs.appendFileSync(path.join(dir, 'requests.jsonl'), `${JSON.stringify(record)}\n`);
    // The web-search service: results named after the query.
    if (req.method === 'POST' && req.url === '/search') {
      const query = JSON.parse(text).query;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ results: [
        { title: `First about ${query}`, url: 'https://example.org/1', content: 'one' },
        { title: `Second about ${query}`, url: 'https://example.org/2', content: 'two' },
      ] }));
      return;
    }
    // A feed the test wrote, for a feed reader pointed here.
    const feedFile = path.join(dir, 'feeds', path.basename(req.url));
    if (req.method === 'GET' && req.url.startsWith('/feeds/') && fs.existsSync(feedFile)) {
      res.writeHead(200, { 'content-type': 'application/rss+xml' });
      res.end(fs.readFileSync(feedFile));
      return;
    }
    const models = path.join(dir, 'models.json');
    if (req.method === 'GET' && req.url === '/v1/models' && fs.existsSync(models)) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(fs.readFileSync(models));
      return;
    }
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end('{"error":{"code":"bad_request"}}');
      return;
    }
    // A plan's "delayMs" holds the answer back, as a slow model would.
    const delay = Number(plan().delayMs) || 0;
    res.on('error', () => {});
    const hold = plan().holdRest === true;
    setTimeout(() => {
      if (res.destroyed) return;
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const out = events(body);
      const answering = out[0].choices[0]?.delta.content !== undefined;
      const long = Number(plan().answerBytes) || 0;
      if (answering && long > 0) {
        longAnswer(res, body.model, long).catch(() => {});
        return;
      }
      const send = (list) => {
        for (const e of list) res.write(`data: ${JSON.stringify(e)}\n\n`);
      };
      if (!hold || !answering) {
        send(out);
        res.end('data: [DONE]\n\n');
        return;
      }
      const rest = out.findIndex((e) => e.choices[0]?.finish_reason === 'stop');
      send(out.slice(0, rest));
      const release = path.join(dir, 'release');
      const wait = setInterval(() => {
        if (res.destroyed) return clearInterval(wait);
        if (!fs.existsSync(release)) return;
        clearInterval(wait);
        fs.rmSync(release);
        send(out.slice(rest));
        res.end('data: [DONE]\n\n');
      }, 50);
    }, delay);
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
