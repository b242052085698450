// The connector runner with scripted workers and with our worker against a
// loopback service.
#include "apps/native-host/connector_sdk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/native-host/tests/host_session.hpp"
#include "apps/native-host/user_mcp_launch.hpp"
#include "platform/core/child_process.hpp"

namespace ostrel::native_host::connector_sdk {
namespace {

namespace fs = std::filesystem;
using core::Json;
using native_host::testing::fresh_uuid;
using native_host::testing::TempRoot;
using namespace std::chrono_literals;

void put(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// Answers what input.reply says (or `bytes` repeated characters of a valid
// result), or never.
constexpr std::string_view kScripted = R"js(
const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const { input, secret } = JSON.parse(Buffer.concat(chunks).toString());
if (input.mode === "hang") setInterval(() => {}, 1000);
else if (input.mode === "size") {
  const frame = JSON.stringify({ ok: true, result: "" });
  process.stdout.write(JSON.stringify({ ok: true, result: "x".repeat(input.bytes - frame.length) }));
} else if (input.mode === "echo") process.stdout.write(JSON.stringify({ ok: true, result: { secret } }));
else if (input.mode === "text") process.stdout.write("not json");
else process.stdout.write(JSON.stringify(input.reply));
)js";

class Connector : public ::testing::Test {
 protected:
  Connector() {
    fs::create_directories(base_.str());
    store_ = base_.file("credentials.sqlite3");
    ::setenv(credentials::kDevelopmentStoreVariable, store_.c_str(), 1);
    put(base_.file("scripted.mjs"), kScripted);
    bundle(base_.file("scripted.mjs"));
    (void)options().keychain.store(handle_, "connector-secret");
  }
  ~Connector() override { ::unsetenv(credentials::kDevelopmentStoreVariable); }

  void bundle(const std::string& worker) {
    fs::create_directories(bundle_);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(bundle_ / "node"))) {
      fs::remove(bundle_ / "node", ec);
      fs::create_hard_link("/usr/bin/node", bundle_ / "node", ec);
      if (ec) fs::copy_file("/usr/bin/node", bundle_ / "node");
    }
    fs::copy_file(worker, bundle_ / kWorkerScript, fs::copy_options::overwrite_existing);
    Json files = Json::object();
    for (const std::string name : {"node", "edgeone-sdk-worker.mjs"}) {
      files[name] = user_mcp::file_digest((bundle_ / name).string(), 1u << 30).value();
    }
    put(bundle_ / "manifest.json", Json{{"files", files}}.dump());
  }
  Options options(std::chrono::milliseconds limit = 90s) const {
    return Options{
        credentials::Keychain::development(std::string(credentials::kRunvaleCredentialService))
            .value(),
        bundle_.string(), limit};
  }
  Json serve_text(const std::string& request, std::chrono::milliseconds limit = 90s) {
    put(base_.file("in"), request);
    int in = ::open(base_.file("in").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(base_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(serve(in, out, options(limit)));
    ::close(in);
    ::close(out);
    std::ifstream answer(base_.file("out"));
    std::string line;
    std::getline(answer, line);
    return Json::parse(line);
  }
  Json request(Json input) const {
    if (!input.contains("operation")) input["operation"] = "verify";
    if (!input.contains("region")) input["region"] = "global";
    return Json{{"credentialRef", handle_}, {"input", input}};
  }
  std::string error_of(Json input) { return serve_text(request(input).dump())["error"].dump(); }

  TempRoot base_;
  fs::path bundle_ = fs::path(base_.str()) / "bundle";
  std::string store_;
  std::string handle_ = fresh_uuid();
};

TEST_F(Connector, WorkerOutputsAndTheirAnswers) {
  Json ok = serve_text(request({{"reply", {{"ok", true}, {"result", {{"id", 7}}}}}}).dump());
  EXPECT_EQ(ok, (Json{{"ok", true}, {"result", {{"id", 7}}}}));
  // The secret reaches the worker on its input.
  EXPECT_EQ(serve_text(request({{"mode", "echo"}}).dump())["result"]["secret"], "connector-secret");
  struct Case {
    Json input;
    const char* code;
  };
  std::vector<Case> cases = {
      {{{"reply", {{"ok", true}, {"result", 1}, {"extra", 2}}}}, "connector_unavailable"},
      {{{"reply", {{"ok", false}, {"error", "the service said no"}}}}, "connector_unavailable"},
      {{{"reply", {{"ok", true}}}}, "connector_unavailable"},
      {{{"mode", "text"}}, "response_invalid"},
      {{{"mode", "size"}, {"bytes", kOutputLimit + 1}}, "connector_unavailable"},
      {{{"operation", "delete"}}, "protocol_error"},
      {{{"region", "mars"}}, "protocol_error"},
  };
  for (const auto& c : cases) {
    Json answer = serve_text(request(c.input).dump());
    EXPECT_EQ(answer, (Json{{"error", c.code}, {"ok", false}})) << c.input.dump();
  }
  EXPECT_EQ(serve_text(request({{"mode", "size"}, {"bytes", kOutputLimit}}).dump())["ok"], true);
  EXPECT_EQ(serve_text(request({{"mode", "hang"}}).dump(), 300ms),
            (Json{{"error", "outcome_unknown"}, {"ok", false}}));
}

TEST_F(Connector, RequestBundleAndCredentialFailures) {
  std::string text = request({{"reply", {{"ok", true}, {"result", 1}}}}).dump();
  text += std::string(kRequestLimit - text.size(), ' ');
  EXPECT_EQ(serve_text(text)["ok"], true);
  EXPECT_EQ(serve_text(text + " ")["error"], "resource_limit");
  EXPECT_EQ(serve_text("[1]")["error"], "protocol_error");
  Json bad_handle = request(Json::object());
  bad_handle["credentialRef"] = "nope";
  EXPECT_EQ(serve_text(bad_handle.dump())["error"], "protocol_error");
  bad_handle["credentialRef"] = fresh_uuid();
  EXPECT_EQ(serve_text(bad_handle.dump())["error"], "credential_unavailable");

  // A bad operation is refused before the bundle is looked at.
  fs::remove(bundle_ / "manifest.json");
  EXPECT_EQ(error_of({{"operation", "x"}}), "\"protocol_error\"");
  EXPECT_EQ(error_of(Json::object()), "\"bundle_unavailable\"");
  bundle(base_.file("scripted.mjs"));
  put(bundle_ / kWorkerScript, "// changed");
  EXPECT_EQ(error_of(Json::object()), "\"bundle_integrity\"");
  bundle(base_.file("scripted.mjs"));
  fs::remove(bundle_ / "node");
  fs::create_symlink("/usr/bin/node", bundle_ / "node");
  EXPECT_EQ(error_of(Json::object()), "\"bundle_invalid\"");
}

TEST_F(Connector, OurWorkerCallsTheRegionsService) {
  // A loopback service that records what it was sent.
  put(base_.file("service.mjs"), R"js(
import http from "node:http";
const server = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    res.setHeader("content-type", "application/json");
    res.end(JSON.stringify({ path: req.url, auth: req.headers.authorization, body: JSON.parse(body) }));
  });
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
setTimeout(() => process.exit(0), 30000);
)js");
  core::Command service{"/usr/bin/node", {base_.file("service.mjs")}};
  auto child = core::Child::spawn(service);
  ASSERT_TRUE(child);
  std::string port;
  char c = 0;
  while (child->stdout_pipe()
                 .read_some(std::span(reinterpret_cast<std::uint8_t*>(&c), 1))
                 .value_or(0) == 1 &&
         c != '\n') {
    port += c;
  }
  bundle(std::string(OSTREL_SOURCE_DIR) + "/hosts/connector/edgeone-sdk-worker.mjs");
  put(bundle_ / "edgeone-endpoints.json",
      Json{{"global", "http://127.0.0.1:" + port + "/v1"}, {"china", "http://127.0.0.1:1/v1"}}
          .dump());
  Json answer = serve_text(request({{"operation", "projects"}, {"page", 2}}).dump());
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["path"], "/v1/projects");
  EXPECT_EQ(answer["result"]["auth"], "Bearer connector-secret");
  EXPECT_EQ(answer["result"]["body"]["page"], 2);
  EXPECT_EQ(serve_text(request({{"region", "china"}}).dump())["error"], "connector_unavailable");
  (void)child->kill();
}

}  // namespace
}  // namespace ostrel::native_host::connector_sdk
