// A scriptable agent host for the bridge tests: it answers the handshake as
// <db-root>/handshake.json says ({"mode": "ok" | "never" | "wrong" | "exit" |
// "error"}, "ok" when absent), and each method as below, so a test can make
// it misbehave at any step.
//   echo            result {method, input}
//   env             result {argv, env}
//   never           no reply
//   error           reply {"error": input}
//   bare            reply without "result"
//   size            result {length of the request line}
//   line            writes input.text as it is (no line feed added)
//   lineExit        writes input.text, then exits
//   exit            exits at once
//   replyLine       a reply line of exactly input.bytes bytes, line feed included
//   program         later calls of input's method names get the given results
//   hostRequest     writes input.line (one host request), replies with the
//                   desktop's answer line
//   events          writes input.events as event lines, then replies
// Any other method answers like echo.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const argv = process.argv.slice(2);
const value = (flag) => {
  const at = argv.indexOf(flag);
  return at >= 0 ? argv[at + 1] : undefined;
};
const generation = value('--generation');
const dbRoot = value('--db-root');
const handshakeFile = join(dbRoot, 'handshake.json');
const handshake = existsSync(handshakeFile) ? JSON.parse(readFileSync(handshakeFile, 'utf8')) : { mode: 'ok' };
const programmed = new Map();
// The desktop's answers, matched by the id the host request carried.
const waitingHostReplies = new Map();

const write = (text) => process.stdout.write(text);
const line = (object) => write(`${JSON.stringify(object)}\n`);

function answerHandshake(request) {
  switch (handshake.mode) {
    case 'never':
      return;
    case 'exit':
      process.exit(0);
    case 'wrong':
      line({ requestId: request.requestId, result: { ...request.input, generation: '00000000-0000-4000-8000-000000000000' } });
      return;
    case 'error':
      line({ requestId: request.requestId, error: { code: 'unsupported_schema', message: 'x', retryable: false, details: {} } });
      return;
    default:
      line({ requestId: request.requestId, result: { ...request.input, extra: true } });
  }
}

function serve(request, raw) {
  const { requestId, method, input } = request;
  if (programmed.has(method)) return line({ requestId, result: programmed.get(method) });
  switch (method) {
    case 'handshake':
      return answerHandshake(request);
    case 'env':
      return line({ requestId, result: { argv, env: process.env } });
    case 'never':
      return;
    case 'error':
      return line({ requestId, error: input });
    case 'bare':
      return line({ requestId });
    case 'size':
      return line({ requestId, result: { length: Buffer.byteLength(raw) } });
    case 'line':
      return write(input.text);
    case 'lineExit':
      return process.stdout.write(input.text, () => process.exit(0));
    case 'exit':
      return process.exit(0);
    case 'replyLine': {
      const head = `{"requestId":"${requestId}","result":"`;
      const tail = '"}\n';
      return write(head + 'x'.repeat(input.bytes - head.length - tail.length) + tail);
    }
    case 'program':
      for (const [name, result] of Object.entries(input)) programmed.set(name, result);
      return line({ requestId, result: true });
    case 'hostRequest': {
      const record = Object.values(input.line)[0];
      waitingHostReplies.set(JSON.stringify(record.requestId ?? null), requestId);
      return write(`${JSON.stringify(input.line)}\n`);
    }
    case 'events':
      for (const event of input.events) line({ event });
      return line({ requestId, result: input.events.length });
    default:
      return line({ requestId, result: { method, input } });
  }
}

createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', (raw) => {
  const request = JSON.parse(raw);
  if (typeof request.method !== 'string') {
    // An answer to one of this host's own requests.
    const key = JSON.stringify(Object.values(request)[0].requestId);
    const requestId = waitingHostReplies.get(key);
    waitingHostReplies.delete(key);
    if (requestId) line({ requestId, result: request });
    return;
  }
  serve(request, raw);
}).on('close', () => process.exit(0));
