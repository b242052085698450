// A loopback HTTPS service for the connector worker: it answers every POST
// with what it was sent ({path, auth, body}) after the body's "delayMs" (or,
// for a path <dir>/answers.json names, with the answer it gives there, after
// that answer's own "delayMs"), and
// appends to <dir>/events.jsonl a line per request ("request"), per answer
// ("answered") and per exchange the client cut before the answer ("cut").
// The same service listens in plain HTTP too (which no client of ours may
// use). It prints "<https port> <http port>" once it listens and exits when
// standard input ends.
//
// usage: node connector_fake.mjs <dir>   (<dir> holds server.key, server.pem)
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";

const dir = process.argv[2];
const log = (event) => fs.appendFileSync(path.join(dir, "events.jsonl"), JSON.stringify(event) + "\n");
function serve(req, res) {
  let text = "";
  req.on("data", (c) => (text += c));
  req.on("end", () => {
    let body = null;
    try { body = JSON.parse(text); } catch { body = text; }
    log({ event: "request", path: req.url });
    let answered = false;
    res.on("close", () => { if (!answered) log({ event: "cut", path: req.url }); });
    const file = path.join(dir, "answers.json");
    const canned = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
    const answer = Object.hasOwn(canned, req.url) ? canned[req.url] : null;
    setTimeout(() => {
      if (res.destroyed) return;
      answered = true;
      res.setHeader("content-type", "application/json");
      res.end(JSON.stringify(answer ?? { path: req.url, auth: req.headers.authorization, body }));
      log({ event: "answered", path: req.url });
    }, (answer && answer.delayMs) || (body && body.delayMs) || 0);
  });
}
const secure = https.createServer({
  key: fs.readFileSync(path.join(dir, "server.key")),
  cert: fs.readFileSync(path.join(dir, "server.pem")),
}, serve);
const plain = http.createServer(serve);
secure.listen(0, "127.0.0.1", () => {
  plain.listen(0, "127.0.0.1", () => {
    console.log(`${secure.address().port} ${plain.address().port}`);
  });
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
