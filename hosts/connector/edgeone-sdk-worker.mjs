// The connector worker: started by `ostrel-native-host --connector-sdk-stdio`
// as `node edgeone-sdk-worker.mjs` with only PATH set. It reads
// {input: {operation, region, ...}, secret} to the end of standard input,
// sends the operation to the service of the region named in
// "edgeone-endpoints.json" beside this script ({"global": url, "china": url,
// "caFile"?: name of a CA file beside this script}) as POST <url>/<operation>
// with the input as its JSON body and the secret as a bearer token, and
// writes exactly {ok: true, result} with the service's JSON answer, or
// {ok: false, error} on any failure. Only https: endpoints are used: the
// bearer token never travels in clear. The runner checks the endpoint file
// and the CA file against the bundle manifest before it starts this worker.
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ANSWER_WITHIN_MS = 85_000; // inside the runner's 90 s
const MAX_ANSWER = 120 * 1024;
let answered = false;
let request = null;

function finish(value) {
  if (answered) return;
  answered = true;
  process.stdout.write(JSON.stringify(value), () => process.exit(0));
}

// The runner kills the worker when it is done, and the kernel kills it with
// the runner; should the runner die first all the same, the worker is
// re-parented: it cuts the exchange and ends at once rather than keep the
// secret alive.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) {
    if (request) request.destroy();
    process.exit(1);
  }
}, 200).unref();

// A CA file is a bare name beside this script, so the bundle check covers it.
function caFileName(value) {
  if (value === undefined) return null;
  if (typeof value !== "string" || value === "" || value === "." || value === ".." ||
      value.includes("/") || value.includes("\\")) {
    throw new Error("bad CA file");
  }
  return value;
}

async function main() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const { input, secret } = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const here = path.dirname(fileURLToPath(import.meta.url));
  const config = JSON.parse(fs.readFileSync(path.join(here, "edgeone-endpoints.json"), "utf8"));
  const base = new URL(config[input.region]);
  const target = new URL(base.pathname.replace(/\/$/, "") + "/" + input.operation, base);
  const body = JSON.stringify(input);
  if (target.protocol !== "https:") return finish({ ok: false, error: "endpoint not https" });
  const options = {
    method: "POST",
    headers: {
      authorization: "Bearer " + secret,
      "content-type": "application/json",
      "content-length": Buffer.byteLength(body),
    },
  };
  const ca = caFileName(config.caFile);
  if (ca !== null) options.ca = fs.readFileSync(path.join(here, ca));
  request = https.request(target, options, (response) => {
    const parts = [];
    let size = 0;
    response.on("data", (part) => {
      size += part.length;
      if (size > MAX_ANSWER) request.destroy(new Error("too large"));
      else parts.push(part);
    });
    response.on("end", () => {
      if (response.statusCode < 200 || response.statusCode > 299) {
        return finish({ ok: false, error: "status " + response.statusCode });
      }
      try {
        finish({ ok: true, result: JSON.parse(Buffer.concat(parts).toString("utf8")) });
      } catch {
        finish({ ok: false, error: "answer not JSON" });
      }
    });
  });
  request.on("error", () => finish({ ok: false, error: "request failed" }));
  request.end(body);
}

setTimeout(() => finish({ ok: false, error: "timed out" }), ANSWER_WITHIN_MS).unref();
main().catch(() => finish({ ok: false, error: "bad input" }));
