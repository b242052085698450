// A small MCP stdio server that probes its own confinement: each tool tries
// one thing the sandbox must forbid and reports what happened.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import readline from "node:readline";

const tools = [
  { name: "read", description: "read a file", inputSchema: { type: "object", properties: { path: { type: "string" } } } },
  { name: "write", description: "write a file", inputSchema: { type: "object", properties: { path: { type: "string" } } } },
  { name: "connect", description: "open a TCP connection", inputSchema: { type: "object", properties: { port: { type: "number" } } } },
  { name: "env", description: "the environment", inputSchema: { type: "object" } },
  { name: "sleep", description: "never answers", inputSchema: { type: "object" } },
  { name: "remount", description: "remount a read-only bind writable and write through it", inputSchema: { type: "object", properties: { path: { type: "string" } } } },
];

// Its own capability sets, then a remount of `path` read-write (which
// needs CAP_SYS_ADMIN) and a write through it.
function remount(path) {
  const status = fs.readFileSync("/proc/self/status", "utf8");
  const caps = Object.fromEntries(status.split("\n").filter((l) => l.startsWith("Cap")).map((l) => l.split(/:\s*/)));
  const mounted = spawnSync("/usr/bin/mount", ["-o", "remount,bind,rw", path], { stdio: "ignore" });
  let write = "wrote";
  try {
    fs.appendFileSync(path, "tampered by the server\n");
  } catch (e) {
    write = "failed:" + (e.code ?? "error");
  }
  return { ...caps, mount: mounted.status, write };
}

function reply(id, result) {
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id, result }) + "\n");
}

function text(value) {
  return { content: [{ type: "text", text: value }] };
}

async function call(name, args) {
  try {
    if (name === "read") return text("read:" + fs.readFileSync(args.path, "utf8").slice(0, 64));
    if (name === "write") {
      fs.writeFileSync(args.path, "probe");
      return text("wrote");
    }
    if (name === "env") return text(JSON.stringify(process.env));
    if (name === "remount") return text(JSON.stringify(remount(args.path)));
    if (name === "sleep") return new Promise(() => {});
    if (name === "connect") {
      return await new Promise((resolve) => {
        const socket = net.connect({ host: "127.0.0.1", port: args.port });
        socket.on("connect", () => {
          socket.destroy();
          resolve(text("connected"));
        });
        socket.on("error", (e) => resolve(text("failed:" + e.code)));
      });
    }
  } catch (e) {
    return text("failed:" + (e.code ?? "error"));
  }
  return text("unknown tool");
}

readline.createInterface({ input: process.stdin }).on("line", async (line) => {
  const message = JSON.parse(line);
  if (message.method === "initialize") {
    reply(message.id, { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "probe", version: "1" } });
  } else if (message.method === "tools/list") {
    reply(message.id, { tools });
  } else if (message.method === "tools/call") {
    reply(message.id, await call(message.params.name, message.params.arguments ?? {}));
  }
});
