// A scripted HTTPS server on 127.0.0.1 for the client tests. It makes a
// test CA and a server certificate with the openssl CLI in its directory,
// prints {"port": N} on standard output once it listens, answers each
// request from the first matching rule of <dir>/scenario.json (read afresh
// for every request), and appends every request to <dir>/requests.jsonl
// with its raw header lines and body. It exits when standard input ends.
//
// usage: node https_fake.mjs <dir> <host>...
//
// A rule: {"path": "/x", "method"?: "POST", "bodyContains"?: "text",
//          "response": {...}}
// A response: {"status": 200, "headers": {"name": "value"},
//   "body"?: "text", "bodyBase64"?: "...", "chunks"?: [{"data"|"base64", "delayMs"}],
//   "sse"?: {"count", "model", "content", "usage", "done", "requestModel"?},
//   "stallMs"?: N (before the head), "bodyStallMs"?: N (after the head),
//   "end"?: "close" | "destroy" (default: a complete response)}
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const dir = process.argv[2];
const hosts = process.argv.slice(3);
fs.mkdirSync(dir, { recursive: true });

function makeCertificates() {
  const ca = path.join(dir, 'ca.pem');
  const caKey = path.join(dir, 'ca.key');
  const key = path.join(dir, 'server.key');
  const csr = path.join(dir, 'server.csr');
  const cert = path.join(dir, 'server.pem');
  const ext = path.join(dir, 'server.ext');
  const quiet = { stdio: ['ignore', 'ignore', 'pipe'] };
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', caKey,
    '-out', ca, '-days', '2', '-subj', '/CN=Ostrel Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign'], quiet);
  execFileSync('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', csr,
    '-subj', '/CN=localhost'], quiet);
  const names = ['DNS:localhost', 'IP:127.0.0.1', ...hosts.map((h) => `DNS:${h}`)];
  fs.writeFileSync(ext, `subjectAltName=${names.join(',')}\nextendedKeyUsage=serverAuth\n`);
  execFileSync('openssl', ['x509', '-req', '-in', csr, '-CA', ca, '-CAkey', caKey,
    '-CAcreateserial', '-out', cert, '-days', '2', '-extfile', ext], quiet);
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

function rules() {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'scenario.json'), 'utf8'));
  } catch {
    return [];
  }
}

function sseLines(spec) {
  const lines = [];
  const model = spec.model ?? 'gpt-4o';
  const count = spec.count ?? 3;
  for (let i = 0; i < count; i += 1) {
    const chunk = {
      id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: 1700000000, model,
      choices: [{ index: 0, delta: i === 0 ? { role: 'assistant', content: '' } : { content: spec.content ?? `t${i}` },
        finish_reason: null }],
    };
    lines.push(`data: ${JSON.stringify(chunk)}\n\n`);
  }
  if (spec.usage !== false) {
    const usage = spec.usage ?? { prompt_tokens: 11, completion_tokens: count, total_tokens: 11 + count };
    lines.push(`data: ${JSON.stringify({ id: 'chatcmpl-fake', object: 'chat.completion.chunk',
      created: 1700000000, model, choices: [], usage })}\n\n`);
  }
  if (spec.done !== false) lines.push('data: [DONE]\n\n');
  return lines;
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

let connections = 0;
const server = https.createServer(makeCertificates(), (req, res) => {
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', async () => {
    const body = Buffer.concat(parts);
    const record = {
      method: req.method, path: req.url, httpVersion: req.httpVersion,
      rawHeaders: req.rawHeaders, body: body.toString('base64'), connection: req.socket.fakeId,
    };
    fs.appendFileSync(path.join(dir, 'requests.jsonl'), `${JSON.stringify(record)}\n`);
    const text = body.toString('utf8');
    const rule = rules().find((r) => r.path === req.url && (!r.method || r.method === req.method)
      && (!r.bodyContains || text.includes(r.bodyContains)));
    const spec = rule ? rule.response : { status: 404, body: '{"error":{"code":"not_found"}}' };
    if (spec.stallMs) await sleep(spec.stallMs);
    if (res.destroyed) return;
    const headers = { ...(spec.headers ?? {}) };
    if (spec.sse && !headers['content-type']) headers['content-type'] = 'text/event-stream';
    res.writeHead(spec.status ?? 200, headers);
    if (spec.bodyStallMs) {
      res.flushHeaders();
      await sleep(spec.bodyStallMs);
    }
    const pieces = [];
    if (spec.body !== undefined) pieces.push({ data: Buffer.from(spec.body) });
    if (spec.bodyBase64 !== undefined) pieces.push({ data: Buffer.from(spec.bodyBase64, 'base64') });
    for (const c of spec.chunks ?? []) {
      pieces.push({ data: c.base64 !== undefined ? Buffer.from(c.base64, 'base64') : Buffer.from(c.data),
        delayMs: c.delayMs });
    }
    if (spec.sse) {
      const lines = sseLines(spec.sse);
      if (spec.sse.batch) {
        pieces.push({ data: Buffer.from(lines.join('')) });
      } else {
        for (const l of lines) pieces.push({ data: Buffer.from(l), delayMs: spec.sse.delayMs });
      }
    }
    for (const p of pieces) {
      if (p.delayMs) await sleep(p.delayMs);
      if (res.destroyed) return;
      res.write(p.data);
    }
    if (spec.end === 'destroy') {
      res.socket.destroy();
    } else if (spec.end === 'close') {
      res.socket.end();
    } else {
      res.end();
    }
  });
});
server.on('secureConnection', (socket) => {
  connections += 1;
  socket.fakeId = connections;
});
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
