// The connector worker: started by `ostrel-native-host --connector-sdk-stdio`
// as `node edgeone-sdk-worker.mjs` with only PATH set. It reads
// {input: {operation, region, ...}, secret} to the end of standard input,
// sends the operation to the service of the region named in
// "edgeone-endpoints.json" beside this script ({"global": url, "china": url,
// "caFile"?: path}) as POST <url>/<operation> with the input as its JSON body
// and the secret as a bearer token, and writes exactly {ok: true, result}
// with the service's JSON answer, or {ok: false, error} on any failure.
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ANSWER_WITHIN_MS = 85_000; // inside the runner's 90 s
const MAX_ANSWER = 120 * 1024;
let answered = false;

function finish(value) {
  if (answered) return;
  answered = true;
  process.stdout.write(JSON.stringify(value), () => process.exit(0));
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
  const client = target.protocol === "https:" ? https : http;
  const options = {
    method: "POST",
    headers: {
      authorization: "Bearer " + secret,
      "content-type": "application/json",
      "content-length": Buffer.byteLength(body),
    },
  };
  if (config.caFile) options.ca = fs.readFileSync(config.caFile);
  const request = client.request(target, options, (response) => {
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
