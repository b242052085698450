// Runs the injected page bridge in Node against replies made by the real
// wire mapping, to check the page-side contract: what invoke resolves or
// rejects with, what it sends, and listen/unlisten.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/base64.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/bridge_script.hpp"
#include "platform/webview/ipc_wire.hpp"

namespace ostrel::webview {
namespace {

// Turns a response into the JSON from which the harness rebuilds a fetch Response. The body
// travels as base64 because replies.json is text and bytes such as 200 and 255 could not stand in
// it as they are. std::get throws when the body is not held as Bytes.
core::OrderedJson describe(const SchemeResponse& r) {
  core::OrderedJson headers = core::OrderedJson::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  return {{"status", r.status},
          {"headers", headers},
          {"body", core::base64_encode(std::get<Bytes>(r.body))}};
}

// Plays the page: window is globalThis, and fetch records each request and answers from
// replies.json. settle folds both outcomes of a promise into one object, `ok` or `error`, so a
// single JSON line on stdout carries all results. EVENT_SCRIPT is run three times: with two
// listeners, with one and with none.
constexpr const char* kHarness = R"JS(
const fs = require("fs");
const [bridgePath, repliesPath] = process.argv.slice(2);
const replies = JSON.parse(fs.readFileSync(repliesPath, "utf8"));
const sent = [];
globalThis.window = globalThis;
globalThis.fetch = async (url, init) => {
  const body = init.body instanceof Uint8Array || init.body instanceof ArrayBuffer
      ? Array.from(new Uint8Array(init.body)) : init.body;
  sent.push({url, method: init.method, type: init.headers["Content-Type"], body});
  const name = decodeURIComponent(url.slice("ipc://localhost/".length));
  if (name === "transport_breaks") throw new TypeError("network");
  const r = replies[name];
  return new Response(Buffer.from(r.body, "base64"), {status: r.status, headers: r.headers});
};
eval(fs.readFileSync(bridgePath, "utf8"));
const api = window.__OSTREL__;
const settle = (p) => p.then(v => ({ok: v instanceof ArrayBuffer ? {bytes: Array.from(new Uint8Array(v))} : v}),
                             e => ({error: e}));
(async () => {
  const out = {};
  out.json = await settle(api.invoke("json_reply", {a: 1}));
  out.bytes = await settle(api.invoke("bytes_reply"));
  out.failure = await settle(api.invoke("error_reply", {x: "y"}));
  out.transport = await settle(api.invoke("transport_breaks"));
  out.rawArgs = await settle(api.invoke("json_reply", new Uint8Array([7, 8])));
  out.spaced = await settle(api.invoke("json reply/x"));
  const seen = [];
  const un1 = api.listen("vault:changed", (e) => seen.push(["one", e.event, e.payload]));
  const un2 = api.listen("vault:changed", (e) => seen.push(["two", e.payload]));
  eval(process.env.EVENT_SCRIPT);
  un1();
  eval(process.env.EVENT_SCRIPT);
  un2();
  eval(process.env.EVENT_SCRIPT);
  out.seen = seen;
  out.sent = sent;
  out.frozen = (() => { try { window.__OSTREL__ = null; } catch (_) {} return window.__OSTREL__ === api; })();
  console.log(JSON.stringify(out));
})();
)JS";

// Writes the bridge, the harness and the replies to a temporary directory, runs Node on them and
// compares the JSON it prints. It needs a POSIX shell and /tmp.
TEST(BridgeScript, InvokeAndListenKeepTheirContractInAJavaScriptEngine) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/ostrel-bridge-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  const std::string origin(kAppOrigin);
  // Keys are command names as the harness sees them after decoding the URL. transport_breaks has
  // no entry, because fetch throws for it before the lookup.
  core::OrderedJson replies{
      {"json_reply",
       describe(ipc_reply_response(ReplyValue(core::OrderedJson{{"k", {1, "two"}}}), origin))},
      {"json reply/x",
       describe(ipc_reply_response(ReplyValue(core::OrderedJson(nullptr)), origin))},
      {"bytes_reply", describe(ipc_reply_response(ReplyValue(RawBytes{{0, 200, 255}}), origin))},
      {"error_reply",
       describe(ipc_reply_response(core::fail(std::string("unauthorized")), origin))},
  };
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // Node starts.
  std::ofstream(dir / "bridge.js") << bridge_script();
  std::ofstream(dir / "harness.js") << kHarness;
  std::ofstream(dir / "replies.json") << replies.dump();
  auto script = event_script("vault:changed", core::OrderedJson{{"relPath", "a.md"}});
  ASSERT_TRUE(script);
  std::ofstream(dir / "event.js") << *script;
  // Inside double quotes the shell does not split or expand what cat prints, so the event script
  // reaches the environment with its own quotes and spaces.
  std::string cmd = "EVENT_SCRIPT=\"$(cat '" + (dir / "event.js").string() + "')\" node '" +
                    (dir / "harness.js").string() + "' '" + (dir / "bridge.js").string() + "' '" +
                    (dir / "replies.json").string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The pipe has been read to its end by now, so Node cannot be stuck writing to a full one.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  std::filesystem::remove_all(dir);
  auto result = core::parse_json(output);
  ASSERT_TRUE(result) << output;
  const core::Json& r = *result;
  EXPECT_EQ(r["json"], core::Json({{"ok", {{"k", {1, "two"}}}}}));
  EXPECT_EQ(r["bytes"], core::Json({{"ok", {{"bytes", {0, 200, 255}}}}}));
  EXPECT_EQ(r["failure"], core::Json({{"error", "unauthorized"}}));
  EXPECT_EQ(r["transport"], core::Json({{"error", "IPC transport failed"}}));
  EXPECT_EQ(r["spaced"], core::Json({{"ok", nullptr}}));
  // Both listeners get the first event, `two` alone gets the second after un1(), and the third
  // reaches neither.
  EXPECT_EQ(r["seen"], core::Json::parse(R"([["one","vault:changed",{"relPath":"a.md"}],
                                               ["two",{"relPath":"a.md"}],["two",{"relPath":"a.md"}]])"));
  const auto& sent = r["sent"];
  // Six invokes make six entries: the broken transport is recorded too, since the harness stores
  // the request before it throws. Entries stand in call order, so 4 is the byte arguments and 5
  // the name with a space and a slash.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], core::Json({{"url", "ipc://localhost/json_reply"},
                                 {"method", "POST"},
                                 {"type", "application/json"},
                                 {"body", R"({"a":1})"}}));
  EXPECT_EQ(sent[1]["body"], "{}");  // no args: an empty object
  EXPECT_EQ(sent[4]["type"], "application/octet-stream");
  EXPECT_EQ(sent[4]["body"], core::Json({7, 8}));
  EXPECT_EQ(sent[5]["url"], "ipc://localhost/json%20reply%2Fx");
  // Assigning to window.__OSTREL__ may throw or be ignored; either way the same object must still
  // be there.
  EXPECT_EQ(r["frozen"], true);
}

}  // namespace
}  // namespace ostrel::webview
