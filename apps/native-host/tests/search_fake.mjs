// A stand-in for the search service over HTTPS: POST /search answers by
// the query it was sent; every request is appended to a log. It listens on
// 127.0.0.1 at a free port, or on the address and port given after the log.
import fs from "node:fs";
import https from "node:https";

const [key, cert, log, address = "127.0.0.1", port = "0"] = process.argv.slice(2);
const result = (i) => ({ title: "t" + i, url: "https://example.com/" + i, content: "c" + i, score: 1 });
const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    fs.appendFileSync(log, JSON.stringify({ method: req.method, url: req.url, httpVersion: req.httpVersion, headers: req.headers, body }) + "\n");
    const query = JSON.parse(body).query;
    const send = (status, value, headers = {}) => {
      res.writeHead(status, { "content-type": "application/json", ...headers });
      res.end(typeof value === "string" ? value : JSON.stringify(value));
    };
    if (query === "unauthorized") return send(401, { detail: "bad key" });
    if (query === "forbidden") return send(403, { detail: "no" });
    if (query === "broken") return send(500, { detail: "oops" });
    if (query === "moved") return send(302, "", { location: "https://elsewhere.test/" });
    if (query === "seven") return send(200, { results: [0, 1, 2, 3, 4, 5, 6].map(result) });
    if (query === "plain http url") return send(200, { results: [{ ...result(0), url: "http://example.com/" }] });
    if (query === "nothing") return send(200, { results: [] });
    if (query === "not json") return send(200, "<html>");
    if (query === "huge") return send(200, { results: [], pad: "x".repeat(262145) });
    return send(200, { answer: null, results: [result(0)] });
  });
});
server.listen(Number(port), address, () => console.log(server.address().port));
setTimeout(() => process.exit(0), 120000);
