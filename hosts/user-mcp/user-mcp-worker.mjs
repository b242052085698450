// The user MCP worker: started by `ostrel-native-host --user-mcp-stdio` as
// `node --max-old-space-size=128 user-mcp-worker.mjs` with only PATH set. It
// reads {execution, interactive, isolatedLaunch, secret} from standard input
// to its end, starts the user's stdio server exactly as the launch says (its
// environment is the launch's and nothing else, plus the token for a token
// or OAuth server), speaks MCP with it (JSON-RPC 2.0, one message per line),
// and writes one JSON object to standard output:
//   {ok: true, result[, privateState]} or {ok: false, error: "USER_MCP_...", outcomeUnknown}.
//
// execution: {operation: "probe" | "call", definition, tool?, arguments?};
// definition.tokenEnv names the variable that carries a token server's
// secret (or an OAuth server's access token).
import { spawn } from "node:child_process";

const PROTOCOL_VERSION = "2025-06-18";
const ANSWER_WITHIN_MS = 50_000; // inside the runner's 60 s
const MAX_LINE = 4 * 1024 * 1024;
const FORBIDDEN_ENV = /^(HOME|PATH|TMPDIR|PYTHONPATH|NODE_OPTIONS|DYLD_.*|LD_.*)$/;

let server = null;
let answered = false;

function answer(value) {
  if (answered) return;
  answered = true;
  if (server && server.exitCode === null) server.kill("SIGKILL");
  process.stdout.write(JSON.stringify(value), () => process.exit(0));
}

function failure(error, outcomeUnknown = false) {
  answer({ ok: false, error, outcomeUnknown });
}

// The runner kills the worker's group when it is done; if the runner itself
// dies first, the worker is re-parented and ends on its own, and the
// sandbox's die-with-parent takes the server with it.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) {
    if (server) server.kill("SIGKILL");
    process.exit(1);
  }
}, 200).unref();

async function readInput() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

// A JSON-RPC client over the server's standard streams.
class Connection {
  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.buffer = "";
    this.closed = false;
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (text) => this.receive(text));
    const end = () => {
      this.closed = true;
      for (const { reject } of this.pending.values()) reject(new Error("closed"));
      this.pending.clear();
    };
    child.on("exit", end);
    child.on("error", end);
    child.stdin.on("error", () => {});
  }

  receive(text) {
    this.buffer += text;
    if (this.buffer.length > MAX_LINE && !this.buffer.includes("\n")) {
      this.child.kill("SIGKILL");
      return;
    }
    let nl;
    while ((nl = this.buffer.indexOf("\n")) >= 0) {
      const line = this.buffer.slice(0, nl).trim();
      this.buffer = this.buffer.slice(nl + 1);
      if (!line) continue;
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        continue;
      }
      if (message && typeof message === "object" && "id" in message && !("method" in message)) {
        const waiter = this.pending.get(message.id);
        if (waiter) {
          this.pending.delete(message.id);
          waiter.resolve(message);
        }
      } else if (message && message.method && "id" in message) {
        // Requests from the server (sampling, roots...) are declined.
        this.send({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "not supported" } });
      }
    }
  }

  send(message) {
    if (!this.closed) this.child.stdin.write(JSON.stringify(message) + "\n");
  }

  request(method, params) {
    if (this.closed) return Promise.reject(new Error("closed"));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.send({ jsonrpc: "2.0", id, method, params });
    });
  }

  notify(method, params) {
    this.send({ jsonrpc: "2.0", method, ...(params ? { params } : {}) });
  }
}

function tokenOf(definition, auth, secret) {
  if (auth === "token") return secret;
  if (auth === "oauth") {
    const state = JSON.parse(secret);
    return state?.tokens?.access_token ?? null;
  }
  return null;
}

async function main() {
  const input = await readInput();
  const { execution, isolatedLaunch, secret } = input;
  const definition = execution?.definition ?? {};
  const auth = definition.auth;
  if (definition.transport !== "stdio" || !isolatedLaunch) {
    return failure("USER_MCP_TRANSPORT_UNSUPPORTED");
  }
  if (auth === "oauth" && secret === null) return failure("USER_MCP_AUTH_REQUIRED");

  const env = { ...isolatedLaunch.env };
  if (auth === "token" || auth === "oauth") {
    const name = definition.tokenEnv;
    if (typeof name !== "string" || !/^[A-Za-z_][A-Za-z0-9_]*$/.test(name) || FORBIDDEN_ENV.test(name)) {
      return failure("USER_MCP_CONFIGURATION_INVALID");
    }
    let token;
    try {
      token = tokenOf(definition, auth, secret);
    } catch {
      return failure("USER_MCP_AUTH_REQUIRED");
    }
    if (typeof token !== "string" || !token) return failure("USER_MCP_AUTH_REQUIRED");
    env[name] = token;
  }

  server = spawn(isolatedLaunch.command, isolatedLaunch.args, {
    cwd: isolatedLaunch.cwd,
    env,
    stdio: ["pipe", "pipe", "ignore"],
  });
  const connection = new Connection(server);
  let sentCall = false;
  try {
    const init = await connection.request("initialize", {
      protocolVersion: PROTOCOL_VERSION,
      capabilities: {},
      clientInfo: { name: "ostrel-user-mcp-worker", version: "0.1.0" },
    });
    if (init.error || !init.result) return failure("USER_MCP_INITIALIZE_FAILED");
    connection.notify("notifications/initialized");
    let result;
    if (execution.operation === "probe") {
      const tools = [];
      let cursor;
      for (let page = 0; page < 32; page++) {
        const listed = await connection.request("tools/list", cursor ? { cursor } : {});
        if (listed.error || !Array.isArray(listed.result?.tools)) return failure("USER_MCP_TOOLS_UNAVAILABLE");
        tools.push(...listed.result.tools);
        cursor = listed.result.nextCursor;
        if (!cursor) break;
      }
      result = {
        protocolVersion: init.result.protocolVersion,
        serverInfo: init.result.serverInfo ?? null,
        tools,
      };
    } else {
      if (typeof execution.tool !== "string") return failure("USER_MCP_TOOL_INVALID");
      sentCall = true;
      const called = await connection.request("tools/call", {
        name: execution.tool,
        arguments: execution.arguments ?? {},
      });
      if (called.error) return failure("USER_MCP_TOOL_FAILED");
      result = called.result;
    }
    const out = { ok: true, result };
    if (auth === "oauth") out.privateState = JSON.parse(secret);
    answer(out);
  } catch {
    failure("USER_MCP_CONNECTION_FAILED", sentCall);
  }
}

setTimeout(() => failure("USER_MCP_OUTCOME_UNKNOWN", true), ANSWER_WITHIN_MS).unref();
main().catch(() => failure("USER_MCP_PROTOCOL_ERROR"));
